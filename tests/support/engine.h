#pragma once
// The stand-in engine (tools/stand_in_engine.cpp, a test double for an inference server) as
// tests and benchmarks drive it, and the records of the requests it saw. See
// `stand-in-engine --help` for the script format.

#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/port.h"
#include "support/service.h"
#include "support/wait.h"

namespace palaver::test {

// One request as the engine recorded it.
struct EngineRequest {
  long id = 0;
  long long startNs = 0;
  std::string method, target, authorization;
  std::string chat;          // X-Palaver-Chat
  boost::json::object body;  // the request's JSON body (empty if it was none)
  std::string rawBody;
  std::vector<long long> pieceNs;  // when each piece had been sent
  bool ended = false;
  long long endNs = 0;
  bool clientGone = false;
  long pieces = 0;
  // With --ctx, of a completion request: its prompt's tokens (-1 when not told), whether it
  // was refused, and the tokens a server with context shift had to drop for it.
  long long promptTokens = -1;
  bool refused = false;
  long long dropped = 0;
  // The slot a completion or a slot action was in (-1: none), and whether it had to wait for
  // it; of a completion, the prompt's tokens it evaluated; of a slot action, which one and
  // what the slot held after it, and of a restore whether the file was restored.
  long slot = -1;
  bool slotWaited = false;
  long long promptN = -1;
  std::string action;
  long long slotTokens = -1;
  bool restored = false;
};

// The engine, started on a free port of the loopback interface with `script`.
class StandInEngine {
 public:
  StandInEngine(const fs::path& dir, const std::string& script, std::vector<std::string> extra = {})
      : scriptF_(dir / "engine.script"), portF_(dir / "engine.port") {
    writeAll(scriptF_, script);
    std::vector<std::string> argv{STAND_IN_ENGINE, "--port-file", portF_.string(), "--script",
                                  scriptF_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Child>(argv, dir / "engine.stderr", dir / "engine.stdout");
    // The engine takes a port of its own and names it once it listens there.
    eventually([&] { return fs::exists(portF_) || process_->exited(); });
    if (!fs::exists(portF_)) throw std::runtime_error("the stand-in engine did not start");
    port_ = std::stoi(readAll(portF_));
    if (!listensOn(process_->pid(), port_))
      throw std::runtime_error("the stand-in engine does not listen on the port it named");
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<EngineRequest> requests() const {
    std::vector<EngineRequest> out;
    std::istringstream in(readAll(scriptF_.string() + ".requests"));
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      std::string event(o.at("event").as_string());
      long id = static_cast<long>(o.at("id").as_int64());
      if (event == "start") {
        EngineRequest r;
        r.id = id;
        r.startNs = o.at("ns").as_int64();
        r.method = o.at("method").as_string();
        r.target = o.at("target").as_string();
        r.authorization = o.at("authorization").as_string();
        r.chat = o.at("chat").as_string();
        r.rawBody = o.at("body").as_string();
        boost::json::value body = boost::json::parse(r.rawBody, ec);
        if (!ec && body.is_object()) r.body = body.as_object();
        out.push_back(std::move(r));
        continue;
      }
      for (auto& r : out) {
        if (r.id != id) continue;
        if (event == "piece") {
          r.pieceNs.push_back(o.at("ns").as_int64());
        } else if (event == "end") {
          r.ended = true;
          r.endNs = o.at("ns").as_int64();
          r.clientGone = o.at("client_gone").as_bool();
          r.pieces = static_cast<long>(o.at("pieces").as_int64());
          if (o.contains("prompt_tokens")) {
            r.promptTokens = o.at("prompt_tokens").as_int64();
            r.refused = o.at("refused").as_bool();
            r.dropped = o.at("dropped").as_int64();
          }
          if (o.contains("slot")) r.slot = static_cast<long>(o.at("slot").as_int64());
          if (o.contains("slot_waited")) r.slotWaited = o.at("slot_waited").as_bool();
          if (o.contains("prompt_n")) r.promptN = o.at("prompt_n").as_int64();
          if (o.contains("action")) r.action = o.at("action").as_string();
          if (o.contains("slot_tokens")) r.slotTokens = o.at("slot_tokens").as_int64();
          if (o.contains("restored")) r.restored = o.at("restored").as_bool();
        }
      }
    }
    return out;
  }

  // The records once every request in them has ended. The engine writes a request's end after
  // its answer has gone out: a client that has read the answer, and even exited, may be ahead
  // of it. Empty if some request never ends.
  std::vector<EngineRequest> endedRequests() const {
    std::vector<EngineRequest> rs;
    bool ended = eventually([&] {
      rs = requests();
      return std::all_of(rs.begin(), rs.end(), [](const EngineRequest& r) { return r.ended; });
    });
    return ended ? rs : std::vector<EngineRequest>{};
  }

  // Waits until `done` holds for the records; false if it never does.
  template <typename Done>
  bool waitFor(Done done) const {
    return eventually([&] { return done(requests()); });
  }

 private:
  fs::path scriptF_, portF_;
  std::unique_ptr<Child> process_;
  int port_ = 0;
};

}  // namespace palaver::test
