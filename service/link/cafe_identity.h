// The cafe identity (nid and token) that the relay announces with its
// "token" message. The token is a secret: it never reaches a log line.
//
// Threads: updateNetbarInfo runs on the link I/O thread; nid and token may
// be read from any thread.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>

// What the readers of the cafe identity see: copies, each taken on its own.
// Any thread; never fails (both are empty until the first token message).
class CafeIdentityReader {
 public:
  virtual ~CafeIdentityReader() = default;
  virtual std::string nid() const = 0;
  virtual std::string token() const = 0;
};

class CafeIdentity final : public CafeIdentityReader {
 public:
  // onNewNid runs under the identity lock whenever a token message brings a
  // nid other than the stored one (the first non-empty nid included).
  explicit CafeIdentity(std::function<void()> onNewNid = {}) : mOnNewNid(std::move(onNewNid)) {}
  CafeIdentity(const CafeIdentity&) = delete;
  CafeIdentity& operator=(const CafeIdentity&) = delete;

  // Takes nid and token of a "token" message; a text that does not parse
  // leaves both unchanged and logs "parse netbar info message failed.".
  // Members of the wrong kind throw as ReadCafeIdentity says, leaving both
  // unchanged too.
  void updateNetbarInfo(const std::string& text);
  std::string nid() const override;
  std::string token() const override;

 private:
  const std::function<void()> mOnNewNid;
  mutable std::shared_mutex mIdentityLock;
  std::string mNid;    // guarded by mIdentityLock
  std::string mToken;  // guarded by mIdentityLock
};
