// Certificates for the cloud stand-in, made at run time: a fresh CA and a
// server certificate it signed for given host names and IP addresses. Tests
// and the demo trust the CA through ca_file.
//
// Threads: any thread; nothing is shared between calls.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kqsim {

struct TestPki {
  std::filesystem::path caFile;    // ca.pem: the CA certificate
  std::filesystem::path certFile;  // server.pem: the server certificate
  std::filesystem::path keyFile;   // server.key: its private key (unencrypted)
};

// Writes ca.pem, server.pem and server.key into dir (created when missing).
// Each name that reads as an IPv4 or IPv6 address becomes an IP entry of the
// server certificate, every other name a DNS entry. False, with the reason
// in *why, when a step fails.
bool WriteTestPki(const std::filesystem::path& dir, const std::vector<std::string>& names,
                  TestPki* pki, std::string* why = nullptr);

}  // namespace kqsim
