#include "service/control/order_routes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "service/control/control_server.h"
#include "service/control/csv_text.h"
#include "service/control/order_params.h"
#include "service/control/order_view.h"
#include "service/journal/database_manager.h"
#include "service/tasks/order_confirmer.h"

namespace {

constexpr char kJson[] = "application/json";
constexpr char kOrdersPrefix[] = "/orders/";
constexpr char kConfirmSuffix[] = "/confirm";
// Rows of one page of the export: one short read of the journal each.
constexpr int kExportPage = 500;

ControlResponse JsonAnswer(int status, const Json::Value& value) {
  return ControlResponse(status, WriteJson(value), kJson);
}

ControlResponse ErrorAnswer(int status, const std::string& why) {
  Json::Value value(Json::objectValue);
  value["error"] = why;
  return JsonAnswer(status, value);
}

ControlResponse JournalFailed() { return ErrorAnswer(500, "the journal cannot be read"); }

ControlResponse NoSuchOrder() { return ErrorAnswer(404, "no such order"); }

UnconfirmedOrder UnconfirmedOf(const journal::OrderView& order) {
  UnconfirmedOrder unconfirmed;
  unconfirmed.sn = order.sn;
  unconfirmed.command = order.command;
  unconfirmed.som = static_cast<std::uint32_t>(order.som);
  unconfirmed.card = order.card;
  unconfirmed.created = order.created;
  unconfirmed.updated = order.updated;
  return unconfirmed;
}

ControlResponse OrderPage(DatabaseManager& journal, const ControlRequest& request) {
  OrderListParams params;
  std::string why;
  if (!ParseOrderParams(request.query, OrderParamSet::kPage, &params, &why)) {
    return ErrorAnswer(400, why);
  }
  // One more than asked says whether a next page exists.
  std::vector<journal::OrderView> rows;
  if (journal.orderPage(params.filter, params.before, params.limit + 1, &rows) != 0) {
    return JournalFailed();
  }
  Json::Value value(Json::objectValue);
  value["orders"] = Json::Value(Json::arrayValue);
  value["next"] = Json::Value();
  const std::size_t shown = std::min(rows.size(), static_cast<std::size_t>(params.limit));
  for (std::size_t i = 0; i < shown; ++i) value["orders"].append(OrderJson(rows[i]));
  if (rows.size() > shown) {
    value["next"] = OrderCursorText({rows[shown - 1].created, rows[shown - 1].sn});
  }
  return JsonAnswer(200, value);
}

Json::Value LateValue(const LateConfirmationState& state) {
  Json::Value value(Json::objectValue);
  value["attempts"] = state.attempts;
  value["next"] = state.next ? Json::Value(IsoUtcSeconds(*state.next)) : Json::Value();
  return value;
}

ControlResponse OneOrder(DatabaseManager& journal, OrderConfirmer& confirmer,
                         const std::string& sn) {
  std::optional<journal::OrderView> order;
  if (journal.findOrder(sn, &order) != 0) return JournalFailed();
  if (!order) return NoSuchOrder();
  Json::Value value(Json::objectValue);
  value["order"] = OrderJson(*order);
  if (order->state == 1) {
    const auto late = confirmer.lateConfirmation(UnconfirmedOf(*order));
    if (late) value["late_confirmation"] = LateValue(*late);
  }
  return JsonAnswer(200, value);
}

ControlResponse ConfirmNow(DatabaseManager& journal, OrderConfirmer& confirmer,
                           const std::string& sn) {
  std::optional<journal::OrderView> order;
  if (journal.findOrder(sn, &order) != 0) return JournalFailed();
  if (!order) return NoSuchOrder();
  if (order->state != 1) return ErrorAnswer(409, "the order is not in state 1");
  switch (confirmer.confirmNow(UnconfirmedOf(*order))) {
    case ConfirmStart::kQueued: break;
    case ConfirmStart::kRunning:
      return ErrorAnswer(409, "a task or confirmation of the order still runs");
    case ConfirmStart::kNotConfirmable:
      return ErrorAnswer(409, "the order's command has no confirmation");
  }
  Json::Value value(Json::objectValue);
  value["queued"] = true;
  return JsonAnswer(202, value);
}

// The pages of an export after the header: each call reads the next page.
class ExportPages final {
 public:
  ExportPages(DatabaseManager& journal, journal::OrderFilter filter)
      : mJournal(journal), mFilter(std::move(filter)) {}

  // Throws when the journal cannot be read, which cuts the answer.
  bool next(std::string* piece) {
    std::vector<journal::OrderView> rows;
    if (mJournal.orderPage(mFilter, mBefore, kExportPage, &rows) != 0) {
      throw std::runtime_error("the journal cannot be read for the export");
    }
    for (const journal::OrderView& row : rows) piece->append(OrderCsvRecord(row));
    if (rows.size() < static_cast<std::size_t>(kExportPage)) return false;
    mBefore = journal::OrderPosition{rows.back().created, rows.back().sn};
    return true;
  }

 private:
  DatabaseManager& mJournal;
  const journal::OrderFilter mFilter;
  std::optional<journal::OrderPosition> mBefore;
};

ControlResponse Export(DatabaseManager& journal, const ControlRequest& request) {
  OrderListParams params;
  std::string why;
  if (!ParseOrderParams(request.query, OrderParamSet::kExport, &params, &why)) {
    return ErrorAnswer(400, why);
  }
  ControlResponse response(200, std::string(kUtf8Bom) + kOrderCsvHeader, "text/csv; charset=utf-8");
  auto pages = std::make_shared<ExportPages>(journal, params.filter);
  response.pieces = [pages](std::string* piece) { return pages->next(piece); };
  return response;
}

// The serial number of "/orders/<sn>/confirm"; nothing for another path.
std::optional<std::string> ConfirmedSn(const std::string& path) {
  const std::size_t prefix = std::string(kOrdersPrefix).size();
  const std::size_t suffix = std::string(kConfirmSuffix).size();
  if (path.size() <= prefix + suffix) return std::nullopt;
  if (path.compare(path.size() - suffix, suffix, kConfirmSuffix) != 0) return std::nullopt;
  return path.substr(prefix, path.size() - prefix - suffix);
}

}  // namespace

void AddOrderRoutes(ControlServer& server, DatabaseManager& journal, OrderConfirmer& confirmer) {
  server.addRoute("GET", "/orders",
                  [&journal](const ControlRequest& request) { return OrderPage(journal, request); });
  server.addRoute("GET", "/orders.csv",
                  [&journal](const ControlRequest& request) { return Export(journal, request); });
  RouteOptions prefix;
  prefix.prefix = true;
  server.addRoute(
      "GET", kOrdersPrefix,
      [&journal, &confirmer](const ControlRequest& request) {
        return OneOrder(journal, confirmer, request.path.substr(std::string(kOrdersPrefix).size()));
      },
      prefix);
  RouteOptions ownPage = prefix;
  ownPage.sameOrigin = true;
  server.addRoute(
      "POST", kOrdersPrefix,
      [&journal, &confirmer](const ControlRequest& request) {
        const auto sn = ConfirmedSn(request.path);
        if (!sn) return ControlResponse(404, "", "");
        return ConfirmNow(journal, confirmer, *sn);
      },
      ownPage);
}
