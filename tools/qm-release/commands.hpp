// Commands of the release tool. Each takes the arguments after the command name and returns the
// process exit status: 0 success, 1 failure, 2 wrong arguments.
#pragma once

#include <string>
#include <vector>

int runKeygenCommand(const std::vector<std::string>& args);
int runAuthorizeCommand(const std::vector<std::string>& args);
int runSignCommand(const std::vector<std::string>& args);
// Builds a release app-bundle archive.
int runBundleCommand(const std::vector<std::string>& args);
