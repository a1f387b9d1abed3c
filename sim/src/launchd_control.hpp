// The control socket of the simulated launchd: the server side that answers launchctl command
// lines, and the launchctl client. A request is one JSON line {"argv": [...]}; the answer is one
// JSON line {"code", "out", "err"} after which the server closes the connection. A bootout's
// answer waits until the job's process has exited.
#pragma once

#include <poll.h>

#include <map>
#include <string>
#include <vector>

#include "launchd_supervisor.hpp"

namespace qmsim::launchd {

struct Reply {
  int code = 0;
  std::string out;
  std::string err;
};

class ControlServer {
 public:
  explicit ControlServer(Supervisor& jobs) : jobs_(jobs) {}

  // Listens on /var/run/qm-sim/launchd.sock (mode 0666); false with a message on stderr.
  bool listen();
  // Adds the listening socket and every connection still waiting for its request line.
  void addPollFds(std::vector<pollfd>* fds) const;
  // Handles readiness of one descriptor that addPollFds added.
  void onReadable(int fd);
  // Answers a deferred bootout once its job is gone.
  void bootoutDone(int fd) { send(fd, Reply{}); }

 private:
  void acceptAll();
  void onClientData(int fd);
  // Runs one launchctl command line; false when the reply is deferred.
  bool command(const std::vector<std::string>& av, uid_t peerUid, int fd, Reply* r);
  void send(int fd, const Reply& r);

  Supervisor& jobs_;
  int lfd_ = -1;
  std::map<int, std::string> clients_;  // connection -> request bytes; "\0" once taken
};

// /bin/launchctl: sends its arguments and prints the answer.
int launchctlClient(int argc, char** argv);

}  // namespace qmsim::launchd
