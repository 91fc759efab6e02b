// The order routes of the control port, for the people who run the cafe:
//   GET  /orders              a page, newest first: {"orders": [...], "next": cursor | null}
//   GET  /orders/<sn>         {"order": {...}} (+ "late_confirmation" for state 1 while on)
//   GET  /orders.csv          every order of the filters, streamed page by page
//   POST /orders/<sn>/confirm the cloud confirmation of a state-1 order, now: 202
// Refusals answer {"error": "<which and why>"}: 400 bad parameters, 404 no
// such order, 409 an order that cannot be confirmed now, 500 a journal
// that cannot be read. The confirm route takes the service's own page
// (Origin "http://" + Host). Handlers run on the server's handler threads;
// journal and confirmer outlive the server's routes.
#pragma once

class ControlServer;
class DatabaseManager;
class OrderConfirmer;

void AddOrderRoutes(ControlServer& server, DatabaseManager& journal, OrderConfirmer& confirmer);
