/*
 * Turns the embedded UI files into GET routes: the entry named "index.html" is served at "/", any
 * other at "/ui/" plus its name. AddDashboardRoutes registers one handler per file; on a request
 * the handler calls DashboardFileResponse, which picks the content type from the name's ending and
 * adds the fixed header lines. The routes must be added before the server starts.
 */
#include "service/control/dashboard_routes.h"

#include <string>

#include "service/control/ui_files.h"

namespace {

constexpr std::string_view kPageName = "index.html";

struct ContentTypeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr ContentTypeRow kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string_view DashboardContentType(std::string_view name) {
  // The first matching row wins, and case counts: "app.JS" falls through to
  // application/octet-stream.
  for (const ContentTypeRow& row : kContentTypes) {
    if (EndsWith(name, row.extension)) return row.type;
  }
  return "application/octet-stream";
}

ControlResponse DashboardFileResponse(std::string_view bytes, std::string_view name) {
  ControlResponse response;
  response.body = std::string(bytes);
  response.contentType = std::string(DashboardContentType(name));
  // The page is the service's own: nothing from elsewhere, never inside
  // another site's frame, never kept by the browser past the next look.
  response.headers = {
      {"Content-Security-Policy", "default-src 'self'"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
  };
  return response;
}

void AddDashboardRoutes(ControlServer& server) {
  for (const EmbeddedFile& file : EmbeddedUiFiles()) {
    const std::string path = file.name == kPageName ? "/" : "/ui/" + std::string(file.name);
    // The entry is captured by value, because the handler runs long after the loop's reference is
    // gone.
    server.addRoute("GET", path, [file](const ControlRequest&) {
      return DashboardFileResponse(file.bytes, file.name);
    });
  }
}
