/*
 * Notes which variables the process set for itself, so programs started for the user can get an
 * environment without them.
 */
#include "common/OwnEnvironment.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelvora::common {

namespace {

/// "NAME=value" of each variable set by setForOwnProcesses(); written before any other thread runs.
std::vector<std::string>& ownEntries() {
    static std::vector<std::string> entries;
    return entries;
}

}  // namespace

void setForOwnProcesses(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) {
        return;
    }
    // With overwrite 0, setenv keeps an existing value. The entry is noted only when setenv
    // succeeds.
    if (setenv(name, value, 0) == 0) {
        ownEntries().push_back(std::string(name) + "=" + value);
    }
}

std::vector<char*> environmentForOthers() {
    std::vector<char*> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool own = false;
        for (const std::string& set : ownEntries()) {
            // Compares the whole "NAME=value" text, so a variable whose value has changed since no
            // longer matches and is passed on.
            own = own || set == *entry;
        }
        if (!own) {
            out.push_back(*entry);
        }
    }
    // The array ends with a null pointer, as execve expects.
    out.push_back(nullptr);
    return out;
}

}  // namespace kelvora::common
