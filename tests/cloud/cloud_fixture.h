// A cloud simulator on a certificate from a fresh test CA, and the client
// options that reach it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/cloud/cloud_client.h"
#include "sim/cloud/cloud_simulator.h"
#include "sim/cloud/test_ca.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

inline constexpr auto kCloudWait = std::chrono::seconds(5);

class CloudSite {
 public:
  // A simulator whose certificate names these hosts, signed by its own CA.
  explicit CloudSite(const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) {
    std::string why;
    mReady = kqsim::WriteTestPki(mDir.path(), names, &mPki, &why);
    EXPECT_TRUE(mReady) << why;
    kqsim::CloudOptions options;
    options.certFile = mPki.certFile.string();
    options.keyFile = mPki.keyFile.string();
    mSim = std::make_unique<kqsim::CloudSimulator>(options);
    mReady = mReady && mSim->start(&why);
    EXPECT_TRUE(mReady) << why;
  }

  bool ready() const { return mReady; }
  kqsim::CloudSimulator& sim() { return *mSim; }
  const kqsim::TestPki& pki() const { return mPki; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(mSim->port());
  }
  // Options for a client of this site; short time-outs keep failing tests short.
  CloudClientOptions options(const std::string& host = "127.0.0.1") const {
    CloudClientOptions options;
    options.baseUrl = url(host);
    options.caFile = mPki.caFile.string();
    options.connectTimeout = std::chrono::seconds(5);
    options.readTimeout = std::chrono::seconds(5);
    options.writeTimeout = std::chrono::seconds(5);
    return options;
  }

 private:
  TempDir mDir;
  kqsim::TestPki mPki;
  std::unique_ptr<kqsim::CloudSimulator> mSim;
  bool mReady = false;
};

}  // namespace testing_support
