#include "privilegedhelper/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto [handled, status] = quillmere::privilegedhelper::RunIfRequested(args);
  return handled ? status : 2;
}
