#include "launchd_job.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common.hpp"
#include "plist.hpp"

namespace qmsim::launchd {

namespace {
FILE* g_log = nullptr;
}  // namespace

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void openLog(const std::string& path) {
  g_log = std::fopen(path.c_str(), "a");
}

void logLine(const char* fmt, ...) {
  if (!g_log) return;
  std::fprintf(g_log, "launchd[1]: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_log, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

std::optional<JobDefinition> readJobDefinition(const std::string& path, std::string* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *err = errnoText(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    *err = "Path had bad ownership/permissions";
    return std::nullopt;
  }
  auto doc = readFile(path, err);
  if (!doc) return std::nullopt;
  std::string perr;
  auto pl = parsePlist(*doc, &perr);
  if (!pl || pl->kind != PlistValue::Kind::Dict) {
    *err = "invalid property list: " + (perr.empty() ? "top level is not a dictionary" : perr);
    return std::nullopt;
  }
  JobDefinition j;
  j.plistPath = path;
  auto str = [&](const char* key, std::string* out) -> bool {
    auto v = pl->find(key);
    if (!v) return true;
    if (v->kind != PlistValue::Kind::String) {
      *err = std::string(key) + " is not a string";
      return false;
    }
    *out = v->text;
    return true;
  };
  if (!str("Label", &j.label) || !str("Program", &j.program) || !str("UserName", &j.userName) ||
      !str("StandardOutPath", &j.stdoutPath) || !str("StandardErrorPath", &j.stderrPath))
    return std::nullopt;
  if (j.label.empty()) {
    *err = "missing Label";
    return std::nullopt;
  }
  if (auto a = pl->find("ProgramArguments")) {
    if (a->kind != PlistValue::Kind::Array) {
      *err = "ProgramArguments is not an array";
      return std::nullopt;
    }
    for (auto& s : a->array) {
      if (s.kind != PlistValue::Kind::String) {
        *err = "ProgramArguments holds a non-string";
        return std::nullopt;
      }
      j.args.push_back(s.text);
    }
  }
  if (j.program.empty() && !j.args.empty()) j.program = j.args[0];
  if (j.args.empty() && !j.program.empty()) j.args.push_back(j.program);
  if (j.program.empty()) {
    *err = "missing Program and ProgramArguments";
    return std::nullopt;
  }
  if (auto r = pl->find("RunAtLoad")) {
    if (r->kind != PlistValue::Kind::Bool) {
      *err = "RunAtLoad is not a boolean";
      return std::nullopt;
    }
    j.runAtLoad = r->boolean;
  }
  if (auto k = pl->find("KeepAlive")) {
    if (k->kind == PlistValue::Kind::Bool) {
      j.keepAlive = k->boolean ? KeepAlive::Always : KeepAlive::None;
    } else if (k->kind == PlistValue::Kind::Dict) {
      if (auto s = k->find("SuccessfulExit")) {
        if (s->kind != PlistValue::Kind::Bool) {
          *err = "KeepAlive.SuccessfulExit is not a boolean";
          return std::nullopt;
        }
        j.keepAlive = s->boolean ? KeepAlive::OnSuccess : KeepAlive::OnFailure;
      }
    } else {
      *err = "KeepAlive is neither a boolean nor a dictionary";
      return std::nullopt;
    }
  }
  auto intKey = [&](const char* key, int* out) -> bool {
    auto v = pl->find(key);
    if (!v) return true;
    if (v->kind != PlistValue::Kind::Integer || v->integer < 0) {
      *err = std::string(key) + " is not a non-negative integer";
      return false;
    }
    *out = static_cast<int>(v->integer);
    return true;
  };
  if (!intKey("ThrottleInterval", &j.throttle) || !intKey("ExitTimeOut", &j.exitTimeout)) return std::nullopt;
  return j;
}

}  // namespace qmsim::launchd
