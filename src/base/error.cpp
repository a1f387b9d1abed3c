#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillmere {

Error Error::make(std::string text) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  e.node_ = std::move(n);
  return e;
}

Error Error::fromErrno(std::string text, int err) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->errnum = err;
  e.node_ = std::move(n);
  return e;
}

Error Error::wrap(std::string text, Error cause) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  e.node_ = std::move(n);
  return e;
}

Error Error::wrapBefore(Error cause, std::string text) {
  Error e;
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  n->causeFirst = true;
  e.node_ = std::move(n);
  return e;
}

Error Error::join(std::vector<Error> errors) {
  auto n = std::make_shared<Node>();
  n->isJoin = true;
  for (auto& err : errors) {
    if (err) n->joined.push_back(err.node_);
  }
  Error e;
  if (n->joined.empty()) return e;
  if (n->joined.size() == 1) {
    e.node_ = n->joined.front();
    return e;
  }
  e.node_ = std::move(n);
  return e;
}

Error joinErrors(std::initializer_list<Error> errors) {
  return Error::join(std::vector<Error>(errors));
}

std::string Error::render(const Node& n) {
  if (n.isJoin) {
    std::string out;
    for (size_t i = 0; i < n.joined.size(); ++i) {
      if (i) out += '\n';
      out += render(*n.joined[i]);
    }
    return out;
  }
  if (n.causeFirst && n.cause) {
    std::string out = render(*n.cause);
    if (!n.text.empty()) out += ": " + n.text;
    return out;
  }
  std::string out = n.text;
  if (n.errnum != 0) {
    if (!out.empty()) out += ": ";
    out += std::strerror(n.errnum);
  }
  if (n.cause) {
    if (!out.empty()) out += ": ";
    out += render(*n.cause);
  }
  return out;
}

std::string Error::message() const {
  return node_ ? render(*node_) : std::string();
}

bool Error::contains(const Node* n, const Node* target) {
  if (!n) return false;
  if (n == target) return true;
  if (contains(n->cause.get(), target)) return true;
  for (auto& j : n->joined) {
    if (contains(j.get(), target)) return true;
  }
  return false;
}

bool Error::is(const Error& target) const {
  return target.node_ && contains(node_.get(), target.node_.get());
}

int Error::findErrno(const Node* n) {
  if (!n) return 0;
  if (n->errnum) return n->errnum;
  if (int e = findErrno(n->cause.get())) return e;
  for (auto& j : n->joined) {
    if (int e = findErrno(j.get())) return e;
  }
  return 0;
}

int Error::errnum() const {
  return findErrno(node_.get());
}

bool isNotExist(const Error& e) {
  return e.errnum() == ENOENT;
}

}  // namespace quillmere
