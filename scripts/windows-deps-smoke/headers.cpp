// The header-only libraries taken from Debian's -dev packages, compiled for
// Windows with the defines the service will use: a TLS WebSocket client on
// standalone asio, an HTTPS client, fmt and cpptoml. Nothing touches the
// network; building the objects proves that they compile, link and start.
#include "headers.h"

#include <cpptoml.h>
#include <fmt/format.h>
#include <httplib.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <memory>
#include <sstream>

namespace {

using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;

bool WebSocketClientStarts() {
  TlsClient client;
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.init_asio();
  client.set_tls_init_handler([](websocketpp::connection_hdl) {
    return std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  });
  websocketpp::lib::error_code error;
  TlsClient::connection_ptr connection = client.get_connection("wss://127.0.0.1:1/", error);
  return !error && connection != nullptr;
}

bool HttpsClientBuilds() {
  httplib::SSLClient client("127.0.0.1", 1);
  client.set_connection_timeout(1, 0);
  return client.is_valid();
}

std::string TomlValue() {
  std::istringstream in("[table]\nkey = \"toml\"\n");
  cpptoml::parser parser(in);
  std::shared_ptr<cpptoml::table> root = parser.parse();
  return root->get_qualified_as<std::string>("table.key").value_or("");
}

}  // namespace

std::string HeaderOnlyReport() {
  if (!WebSocketClientStarts()) return "";
  if (!HttpsClientBuilds()) return "";
  const std::string toml = TomlValue();
  if (toml != "toml") return "";
  return fmt::format("websocketpp {} asio {} httplib {} {}", websocketpp::user_agent, ASIO_VERSION,
                     CPPHTTPLIB_VERSION, toml);
}
