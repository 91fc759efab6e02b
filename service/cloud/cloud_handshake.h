// One TLS handshake with the cloud's host, checked against the configured
// roots exactly as every cloud request is: what the self-check reports.
// Any thread; logs nothing.
#pragma once

#include <chrono>
#include <string>

class CloudTrust;

// Connects to host:port and shakes hands, with the chain and host name
// checks of CloudTrust, in at most about limit (connection and handshake;
// half as long again for the answer of a "GET /" that ends it). Empty when
// the handshake succeeded; otherwise why not: the certificate verification
// result, or the connection or handshake error.
std::string CloudHandshakeFault(const std::string& host, int port, const CloudTrust& trust,
                                std::chrono::milliseconds limit);
