#include "cloud/client.h"

#include "cloud/protocol.h"

namespace mirevo::cloud {

struct Client::Impl {
  ClientOptions opts;
  const base::Clock& clock;
};

std::unique_ptr<Client> Client::New(std::string server, std::string project, const base::Clock& clock) {
  ClientOptions o;
  o.Server = std::move(server);
  o.Project = std::move(project);
  return std::make_unique<Client>(std::move(o), clock);
}

Client::Client(ClientOptions opts, const base::Clock& clock) : impl_(new Impl{std::move(opts), clock}) {}
Client::~Client() = default;
std::string Client::Server() const { return ServerBase(impl_->opts.Server); }
std::string Client::Project() const { return impl_->opts.Project; }
base::Result<std::string> Client::SessionID() { return impl_->opts.SessionID; }
void Client::SetTimeout(std::chrono::nanoseconds t) { impl_->opts.Timeout = t; }
void Client::SetDialTimeout(std::chrono::nanoseconds t) { impl_->opts.DialTimeout = t; }
base::Status Client::Call(const base::Context&, std::string_view, std::string_view, const base::Json&,
                          const ResultDecoder&) {
  return base::Fail("not yet built");
}
base::Status Client::Call(const base::Context& ctx, std::string_view plugin, std::string_view action,
                          const base::Json& body, base::Json* out) {
  return Call(ctx, plugin, action, body, [out](const base::Json& p) -> base::Status {
    if (out) *out = p;
    return {};
  });
}
base::Status Client::Subscribe(const base::Context&, const std::vector<std::string>&) { return base::Fail("not yet built"); }
base::Status Client::Unsubscribe(const base::Context&, const std::vector<std::string>&) { return base::Fail("not yet built"); }
void Client::SetPushHandler(PushHandler) {}
base::Error Client::Wait(const base::Context&) { return base::Error("not yet built"); }
void Client::Close() {}

}  // namespace mirevo::cloud
