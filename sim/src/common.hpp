// Small helpers shared by the simulated host's programs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmsim {

// Where the simulated host keeps its own state (switches, sockets, server records).
inline constexpr const char* kStateDir = "/var/run/qm-sim";
inline constexpr const char* kLaunchdSocket = "/var/run/qm-sim/launchd.sock";
// Settings that outlive a reboot live on the disk, not in /var/run.
inline constexpr const char* kNfsdEnabledFlag = "/var/db/qm-sim/nfsd.enabled";

std::optional<std::string> readFile(const std::string& path, std::string* err = nullptr);
bool writeFile(const std::string& path, std::string_view content, mode_t mode = 0644, std::string* err = nullptr);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
bool mkdirs(const std::string& path, mode_t mode = 0755);
std::string errnoText(int e);
std::string trim(std::string_view s);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string* out, unsigned long cp);
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);

// Lower-case hex of SHA-256 of data / of a file's bytes.
std::string sha256Hex(std::string_view data);
std::optional<std::string> sha256FileHex(const std::string& path, std::string* err = nullptr);

// The command line of a live process, NUL separators replaced by blanks; empty when gone.
std::string processCommandLine(pid_t pid);
std::vector<std::string> processArgv(pid_t pid);
bool processAlive(pid_t pid);

// Parses a decimal number without sign; nullopt on anything else.
std::optional<long long> parseDecimal(std::string_view s);

// A switch of the simulated host is on when its flag file exists.
std::string switchPath(std::string_view name);
bool switchOn(std::string_view name);

// Reads a launchd-style user name into uid/gid through the user database.
bool lookupUser(const std::string& name, uid_t* uid, gid_t* gid, std::string* home);

}  // namespace qmsim
