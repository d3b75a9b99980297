#pragma once

#include <string>
#include <string_view>

#include "ports/Opener.h"

namespace kelvora::platform {

/// Opens addresses with `xdg-open`, the desktop's default-handler launcher. The address travels as one
/// argument of the started program, never through a shell. The program is not waited for: a
/// background thread collects its exit status so that no zombie remains. It starts in its own session
/// with standard input and output on /dev/null (output of a browser must not mix into ours) and
/// without any of our file descriptors besides standard error.
///
/// Thread-safe.
class XdgOpener final : public ports::Opener {
public:
    /// `program` is searched in PATH unless it contains a slash.
    explicit XdgOpener(std::string program = "xdg-open");

    /// An Error when the address is empty, starts with '-' (the launcher would read it as an option)
    /// or contains a NUL character, or when the program cannot be started.
    common::Result<void> open(std::string_view address) override;

private:
    const std::string m_program;
};

}  // namespace kelvora::platform
