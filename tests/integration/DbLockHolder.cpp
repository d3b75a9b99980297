// kelvora-db-lock-holder: another program holding the host's database locked, as a backup tool or
// a database browser can.
//
//   kelvora-db-lock-holder DB immediate|exclusive SECONDS [SQL]
//
// Runs SQL (when given) on its own first, then begins a transaction of the given kind, prints
// "locked", keeps it open for SECONDS, rolls it back, prints "released" and ends. "immediate" holds
// the write lock (others may still read); "exclusive" keeps readers out as well.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: kelvora-db-lock-holder DB immediate|exclusive SECONDS [SQL]\n";
        return 2;
    }
    const std::string mode = argv[2];
    if (mode != "immediate" && mode != "exclusive") {
        std::cerr << "kelvora-db-lock-holder: the mode is immediate or exclusive\n";
        return 2;
    }
    try {
        const double seconds = std::stod(argv[3]);
        SQLite::Database db(argv[1], SQLite::OPEN_READWRITE, 10'000);
        if (argc == 5) {
            db.exec(argv[4]);
        }
        db.exec(mode == "immediate" ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE");
        std::cout << "locked" << std::endl;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        db.exec("ROLLBACK");
        std::cout << "released" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "kelvora-db-lock-holder: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
