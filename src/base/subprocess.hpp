// Child processes started from an argument vector (no shell unless the caller runs /bin/sh -c),
// bound to a context: the child's process group is killed when the context ends. Standard
// output and standard error are collected separately.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quillmere {

struct CommandOptions {
  std::optional<std::string> stdinData;         // fed to the child, then closed; /dev/null when absent
  std::optional<std::vector<std::string>> env;  // replaces the environment when set
  std::string cwd;
  uid_t uid = static_cast<uid_t>(-1);  // run as this user when set (root only)
  gid_t gid = static_cast<gid_t>(-1);
};

struct CommandResult {
  int exitCode = -1;   // -1 when ended by a signal
  int termSignal = 0;  // the signal that ended it
  std::string out;
  std::string err;
  Error contextError;  // set when the context ended and the child was killed
  bool success() const { return exitCode == 0 && !contextError; }
  // "exit status N" or "signal: killed", as callers print it; no error on success.
  Error asError() const;
};

// Fails only when the child cannot be started; a child that fails is a result.
Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv,
                                 const CommandOptions& opts = {});

// Runs a root shell script through /bin/sh -c and returns its standard output; a non-zero exit
// becomes an error carrying the status and the trimmed standard error.
Result<std::string> runShell(const Context& ctx, const std::string& script);

}  // namespace quillmere
