// fake-serve SCRIPT.json: the fake study service as a process, for trying commands through
// ov-invoke by hand. The script maps "METHOD PATH" to a reply or a list of replies:
//   {"POST /auth/sign-in": {"status": 200, "body": {...}},
//    "GET /auth/me": [{"status": 401, "body": {}}, {"status": 200, "body": {...}}]}
// A body that is a JSON string is sent as that text. Prints the base URL on the first line,
// then one line per request received (method, path, whether a bearer came, the body's
// member names); runs until killed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "testing/fake_service/fake_service.h"

using orvanta::testing::FakeService;
using orvanta::testing::Reply;

namespace {

Reply reply_of(const nlohmann::json& r) {
  int status = r.value("status", 200);
  if (!r.contains("body")) return Reply::empty(status);
  const auto& b = r["body"];
  if (b.is_string()) return Reply::text(status, b.get<std::string>());
  return Reply::json(status, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-serve SCRIPT.json\n");
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(argv[1], ec))
    ec = std::make_error_code(std::errc::is_a_directory);
  std::ifstream in;
  if (!ec) in.open(argv[1]);
  if (ec || !in) {
    std::fprintf(stderr, "fake-serve: cannot read %s: %s\n", argv[1],
                 (ec ? ec.message() : std::string(std::strerror(errno))).c_str());
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto script = nlohmann::json::parse(ss.str(), nullptr, false);
  if (script.is_discarded()) {
    std::fprintf(stderr, "fake-serve: %s is not JSON\n", argv[1]);
    return 2;
  }
  if (!script.is_object()) {
    std::fprintf(stderr, "fake-serve: the script is not a JSON object\n");
    return 2;
  }
  FakeService svc;
  for (const auto& [key, value] : script.items()) {
    auto sp = key.find(' ');
    if (sp == std::string::npos) continue;
    std::string method = key.substr(0, sp), path = key.substr(sp + 1);
    if (value.is_array()) {
      std::vector<Reply> replies;
      for (const auto& r : value) replies.push_back(reply_of(r));
      svc.on(method, path, replies);
    } else {
      svc.on(method, path, reply_of(value));
    }
  }
  std::printf("%s\n", svc.base_url().c_str());
  std::fflush(stdout);
  size_t seen = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto all = svc.requests();
    for (; seen < all.size(); ++seen) {
      const auto& r = all[seen];
      // Member names only: bodies carry passwords and tokens.
      std::string keys;
      auto body = r.json();
      if (body.is_object()) {
        for (const auto& [k, v] : body.items()) keys += (keys.empty() ? "" : ",") + k;
      }
      std::printf("%s %s bearer=%s members=%s\n", r.method.c_str(), r.path.c_str(),
                  r.has_header("Authorization") ? "yes" : "no", keys.c_str());
      std::fflush(stdout);
    }
  }
}
