// The link's two narrow views for tests of the parts above the link: an
// outbox that hands each text to a function, and a cafe identity fixed at
// construction.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/link/cafe_identity.h"
#include "service/link/link_outbox.h"

namespace testing_support {

// The function runs on the posting thread; it guards its own state.
class FunctionOutbox final : public LinkOutbox {
 public:
  explicit FunctionOutbox(std::function<void(std::string)> post) : mPost(std::move(post)) {}
  void postLinkMessage(std::string text) override { mPost(std::move(text)); }

 private:
  const std::function<void(std::string)> mPost;
};

class FixedCafeIdentity final : public CafeIdentityReader {
 public:
  FixedCafeIdentity(std::string nid, std::string token)
      : mNid(std::move(nid)), mToken(std::move(token)) {}
  std::string nid() const override { return mNid; }
  std::string token() const override { return mToken; }

 private:
  const std::string mNid;
  const std::string mToken;
};

}  // namespace testing_support
