// The dashboard's script: reads /status and /orders of this port every 5 s
// (GET only) and draws them; "confirm now" is its only POST. Every text
// that comes from the service goes into the page as textContent, so an
// order's text can never become markup.
"use strict";

const REFRESH_MS = 5000;
const LATEST = 50;
const ATTENTION_LIMIT = 500;

const LABELS = {
  zh: {
    title: "充值服务控制台",
    updated: "更新于 ",
    unreachable: "无法连接服务",
    link: "中继连接", billing: "计费平台", cloud: "云端", journal: "订单库", service: "服务",
    up: "正常", down: "断开", notConfigured: "未配置",
    since: "起始", reconnects: "重连次数", queued: "待发送",
    platformClass: "平台类型", lastReport: "上次上报",
    lastFetch: "上次获取", result: "结果", ok: "成功", failed: "失败", never: "从未",
    orders: "笔订单", fileSize: "文件大小", lastBackup: "上次备份", ordersByState: "订单（按状态）",
    uptime: "运行时间", version: "版本", tasks: "执行中",
    chartTitle: "最近 60 分钟的命令（每分钟）",
    success: "成功", refused: "拒绝", failedOutcome: "失败",
    minutesAgo: "60 分钟前", now: "现在", noHistory: "暂无数据",
    attentionTitle: "需要处理（已扣费，待确认）",
    latestTitle: "最新 50 笔订单",
    searchTitle: "按序列号查找", searchButton: "查找", searchPlaceholder: "序列号",
    noSuchOrder: "没有这笔订单", lateConfirmation: "补确认", attempts: "次数", next: "下次",
    csvToday: "下载今天的订单（CSV）", csvWeek: "下载最近 7 天的订单（CSV）",
    sn: "序列号", command: "命令", host: "机器", ip: "IP", som: "金额", reward: "奖励",
    state: "状态", text: "说明", card: "卡号", created: "创建时间", updated_: "更新时间",
    age: "等待", action: "操作",
    confirmNow: "立即确认", confirmQueued: "已提交确认", confirmFailed: "确认未提交",
    nothingWaiting: "没有待确认的订单", noOrders: "暂无订单", ordersUnavailable: "订单查询不可用",
    states: ["未完成", "待确认", "已完成"],
    commands: { cspkk: "商品卡扣费", cwfzc: "网费充值", cwfpj: "网费奖励" },
    units: { d: "天", h: "小时", m: "分", s: "秒" },
    otherLanguage: "English", otherLanguageHref: "?lang=en",
  },
  en: {
    title: "Charge service dashboard",
    updated: "Updated ",
    unreachable: "Service unreachable",
    link: "Relay link", billing: "Billing platform", cloud: "Cloud", journal: "Journal", service: "Service",
    up: "up", down: "down", notConfigured: "not configured",
    since: "Since", reconnects: "Reconnects", queued: "Queued",
    platformClass: "Class", lastReport: "Last report",
    lastFetch: "Last fetch", result: "Result", ok: "OK", failed: "failed", never: "never",
    orders: "orders", fileSize: "File size", lastBackup: "Last backup", ordersByState: "Orders by state",
    uptime: "Uptime", version: "Version", tasks: "Running",
    chartTitle: "Commands per minute, last 60 minutes",
    success: "success", refused: "refused", failedOutcome: "failed",
    minutesAgo: "60 min ago", now: "now", noHistory: "no data yet",
    attentionTitle: "Needs attention (charged, confirmation pending)",
    latestTitle: "Latest 50 orders",
    searchTitle: "Find by serial number", searchButton: "Find", searchPlaceholder: "serial number",
    noSuchOrder: "No such order", lateConfirmation: "Late confirmation", attempts: "Attempts", next: "Next",
    csvToday: "Download today's orders (CSV)", csvWeek: "Download the last 7 days (CSV)",
    sn: "Serial number", command: "Command", host: "Computer", ip: "IP", som: "Amount", reward: "Reward",
    state: "State", text: "Text", card: "Card", created: "Created", updated_: "Updated",
    age: "Waiting", action: "Action",
    confirmNow: "Confirm now", confirmQueued: "confirmation queued", confirmFailed: "not queued",
    nothingWaiting: "Nothing waiting for confirmation", noOrders: "No orders yet",
    ordersUnavailable: "Order lookup unavailable",
    states: ["not carried out", "awaiting confirmation", "settled"],
    commands: { cspkk: "card deduction", cwfzc: "top-up", cwfpj: "award" },
    units: { d: "d", h: "h", m: "min", s: "s" },
    otherLanguage: "中文", otherLanguageHref: "?",
  },
};

const lang = new URLSearchParams(location.search).get("lang") === "en" ? "en" : "zh";
const L = LABELS[lang];
const confirmResults = new Map();  // sn -> {text, ok}, shown until the order leaves state 1

// --- small DOM helpers ------------------------------------------------------

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "text") node.textContent = value;
    else if (key === "class") node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function svg(tag, attributes = {}) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

function definitions(pairs) {
  const list = el("dl");
  for (const [term, value] of pairs) list.append(el("dt", { text: term }), el("dd", { text: value }));
  return list;
}

// --- formatting ---------------------------------------------------------------

function timeText(iso) {
  if (!iso) return L.never;
  const time = new Date(iso);
  return isNaN(time) ? String(iso) : time.toLocaleString(lang === "en" ? "en-GB" : "zh-CN");
}

function durationText(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const parts = [[86400, L.units.d], [3600, L.units.h], [60, L.units.m]];
  const out = [];
  for (const [size, unit] of parts) {
    if (seconds >= size || out.length) out.push(Math.floor(seconds / size) + unit);
    seconds %= size;
    if (out.length === 2) return out.join(" ");
  }
  out.push(seconds + L.units.s);
  return out.slice(0, 2).join(" ");
}

function bytesText(bytes) {
  const units = ["B", "KiB", "MiB", "GiB"];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return (unit ? value.toFixed(1) : String(value)) + " " + units[unit];
}

function stateText(state) { return L.states[state] ?? String(state); }
function commandText(command) { return L.commands[command] ? `${L.commands[command]} (${command})` : command; }

// --- reading the service ----------------------------------------------------

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store", credentials: "omit" });
  let body = null;
  try { body = await response.json(); } catch { body = null; }
  return { status: response.status, body };
}

// --- health tiles -------------------------------------------------------------

function tile(id, title, up, stateLabel, pairs) {
  const classes = "tile" + (up === true ? " up" : up === false ? " down" : "");
  return el("div", { id, class: classes }, [
    el("h3", { text: title }),
    el("p", { class: "state", text: stateLabel }),
    definitions(pairs),
  ]);
}

function renderTiles(status) {
  const link = status.link ?? {};
  const billing = status.billing ?? {};
  const cloud = status.cloud ?? {};
  const journal = status.journal ?? {};
  const linkUp = link.configured ? Boolean(link.open) : null;
  const orders = journal.orders ?? {};
  const tiles = [
    tile("tile-link", L.link, linkUp,
      !link.configured ? L.notConfigured : link.open ? L.up : L.down,
      [[L.since, timeText(link.since)], [L.reconnects, String(link.reconnects ?? 0)],
       [L.queued, String(link.queued ?? 0)]]),
    tile("tile-billing", L.billing, Boolean(billing.up), billing.up ? L.up : L.down,
      [[L.platformClass, String(billing.class ?? 0)], [L.since, timeText(billing.since)],
       [L.lastReport, timeText(billing.last_report)]]),
    tile("tile-cloud", L.cloud, null,
      cloud.last_fetch ? (cloud.last_fetch_ok ? L.ok : L.failed) : L.never,
      [[L.lastFetch, timeText(cloud.last_fetch)],
       [L.result, cloud.last_fetch ? (cloud.last_fetch_ok ? L.ok : L.failed) : "—"]]),
    tile("tile-journal", L.journal, null,
      `${[0, 1, 2].reduce((sum, s) => sum + Number(orders[s] ?? 0), 0)} ${L.orders}`,
      [[L.fileSize, bytesText(journal.file_bytes)], [L.lastBackup, timeText(journal.last_backup)],
       [L.ordersByState, [0, 1, 2].map((s) => `${stateText(s)} ${orders[s] ?? 0}`).join(" · ")]]),
    tile("tile-service", L.service, null, `${L.uptime} ${durationText(status.uptime_seconds ?? 0)}`,
      [[L.version, status.version ?? ""], [L.tasks, String(status.tasks?.running ?? 0)]]),
  ];
  document.getElementById("tiles").replaceChildren(...tiles);
}

function renderUnreachable() {
  document.getElementById("tiles").replaceChildren(
    tile("tile-service", L.service, false, L.unreachable, []));
}

// --- chart: commands per minute by outcome, stacked bars ----------------------

const OUTCOMES = [["success", "success"], ["refused", "refused"], ["failed", "failedOutcome"]];

function renderChart(history) {
  const box = document.getElementById("chart");
  const width = 800, height = 170, left = 28, bottom = 18, top = 6;
  const minutes = Array.isArray(history) ? history.slice(-60) : [];
  const chart = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": L.chartTitle });
  const most = Math.max(1, ...minutes.map((m) => (m.success ?? 0) + (m.refused ?? 0) + (m.failed ?? 0)));
  const plotHeight = height - bottom - top;
  const slot = (width - left) / 60;
  // Grid lines at whole counts only: 0, the top, and the half when it is whole.
  const marks = most % 2 === 0 ? [0, most / 2, most] : [0, most];
  for (const mark of marks) {
    const y = top + plotHeight * (1 - mark / most);
    chart.append(svg("line", { class: "grid", x1: left, x2: width, y1: y, y2: y }));
    const label = svg("text", { class: "axis", x: left - 4, y: y + 4, "text-anchor": "end" });
    label.textContent = String(mark);
    chart.append(label);
  }
  minutes.forEach((minute, index) => {
    const x = left + (60 - minutes.length + index) * slot;
    let y = top + plotHeight;
    const group = svg("g");
    const tip = svg("title");
    tip.textContent = OUTCOMES.map(([key, label]) => `${L[label]} ${minute[key] ?? 0}`).join(", ");
    group.append(tip);
    for (const [key] of OUTCOMES) {
      const barHeight = ((minute[key] ?? 0) / most) * plotHeight;
      if (barHeight <= 0) continue;
      y -= barHeight;
      group.append(svg("rect", { class: `bar-${key}`, x: x + 1, y, width: Math.max(1, slot - 2), height: barHeight }));
    }
    chart.append(group);
  });
  const axis = [[left, "start", L.minutesAgo], [width, "end", L.now]];
  for (const [x, anchor, text] of axis) {
    const label = svg("text", { class: "axis", x, y: height - 4, "text-anchor": anchor });
    label.textContent = text;
    chart.append(label);
  }
  if (minutes.length === 0) {
    const empty = svg("text", { class: "axis", x: width / 2, y: height / 2, "text-anchor": "middle" });
    empty.textContent = L.noHistory;
    chart.append(empty);
  }
  box.replaceChildren(chart);
  document.getElementById("legend").replaceChildren(
    ...OUTCOMES.map(([key, label]) => el("li", { class: key, text: L[label] })));
}

// --- order tables ---------------------------------------------------------------

function headerRow(keys) {
  return el("tr", {}, keys.map((key) => el("th", { text: L[key] })));
}

function messageRow(columns, text) {
  return el("tr", {}, [el("td", { class: "empty", colspan: String(columns), text })]);
}

function orderRow(order) {
  return el("tr", { class: `state-${order.state}`, "data-sn": order.sn }, [
    el("td", { text: order.sn }),
    el("td", { text: commandText(order.command) }),
    el("td", { text: order.host }),
    el("td", { text: order.ip }),
    el("td", { class: "number", text: String(order.som) }),
    el("td", { class: "number", text: String(order.reward) }),
    el("td", { class: "state", text: stateText(order.state) }),
    el("td", { text: order.text }),
    el("td", { text: order.card }),
    el("td", { text: timeText(order.created) }),
  ]);
}

const ORDER_COLUMNS = ["sn", "command", "host", "ip", "som", "reward", "state", "text", "card", "created"];

function renderLatest(answer) {
  const table = document.getElementById("orders");
  const rows = [headerRow(ORDER_COLUMNS)];
  if (answer.status !== 200 || !Array.isArray(answer.body?.orders)) {
    rows.push(messageRow(ORDER_COLUMNS.length, L.ordersUnavailable));
  } else if (answer.body.orders.length === 0) {
    rows.push(messageRow(ORDER_COLUMNS.length, L.noOrders));
  } else {
    rows.push(...answer.body.orders.map(orderRow));
  }
  table.replaceChildren(...rows);
}

const ATTENTION_COLUMNS = ["sn", "command", "host", "som", "age", "text", "action"];

function attentionRow(order) {
  const button = el("button", { type: "button", class: "confirm", text: L.confirmNow });
  button.addEventListener("click", () => confirmNow(order.sn, button));
  const action = el("td", {}, [button]);
  const result = confirmResults.get(order.sn);
  if (result) action.append(" ", el("span", { class: result.ok ? "result-ok" : "result-bad", text: result.text }));
  const age = (Date.now() - new Date(order.created).getTime()) / 1000;
  return el("tr", { class: "state-1", "data-sn": order.sn }, [
    el("td", { text: order.sn }),
    el("td", { text: commandText(order.command) }),
    el("td", { text: order.host }),
    el("td", { class: "number", text: String(order.som) }),
    el("td", { text: isNaN(age) ? "" : durationText(age) }),
    el("td", { text: order.text }),
    action,
  ]);
}

function renderAttention(answer) {
  const table = document.getElementById("attention");
  const rows = [headerRow(ATTENTION_COLUMNS)];
  if (answer.status !== 200 || !Array.isArray(answer.body?.orders)) {
    rows.push(messageRow(ATTENTION_COLUMNS.length, L.ordersUnavailable));
  } else {
    // The route answers newest first; what waits longest comes first here.
    const waiting = answer.body.orders.slice().reverse();
    for (const sn of confirmResults.keys()) {
      if (!waiting.some((order) => order.sn === sn)) confirmResults.delete(sn);
    }
    if (waiting.length === 0) rows.push(messageRow(ATTENTION_COLUMNS.length, L.nothingWaiting));
    rows.push(...waiting.map(attentionRow));
  }
  table.replaceChildren(...rows);
}

async function confirmNow(sn, button) {
  button.disabled = true;
  let result;
  try {
    const response = await fetch(`/orders/${encodeURIComponent(sn)}/confirm`, {
      method: "POST", cache: "no-store", credentials: "omit",
    });
    let why = "";
    try { why = (await response.json()).error ?? ""; } catch { why = ""; }
    result = response.status === 202
      ? { ok: true, text: L.confirmQueued }
      : { ok: false, text: `${L.confirmFailed}: ${response.status}${why ? " " + why : ""}` };
  } catch (error) {
    result = { ok: false, text: `${L.confirmFailed}: ${error.message}` };
  }
  confirmResults.set(sn, result);
  document.getElementById("confirm-result").textContent = `${sn}: ${result.text}`;
  await refresh();
}

// --- search -----------------------------------------------------------------------

async function search(event) {
  event.preventDefault();
  const sn = document.getElementById("search-sn").value.trim();
  const details = document.getElementById("details");
  if (!sn) return;
  const answer = await getJson(`/orders/${encodeURIComponent(sn)}`).catch(() => ({ status: 0, body: null }));
  const order = answer.body?.order;
  if (answer.status !== 200 || !order) {
    details.replaceChildren(el("p", { class: "result-bad", text: `${L.noSuchOrder}: ${sn}` }));
    return;
  }
  const pairs = [
    [L.sn, order.sn], [L.command, commandText(order.command)], [L.host, order.host], [L.ip, order.ip],
    [L.som, String(order.som)], [L.reward, String(order.reward)], [L.state, stateText(order.state)],
    [L.text, order.text], [L.card, order.card], [L.created, timeText(order.created)],
    [L.updated_, timeText(order.updated)],
  ];
  const late = answer.body.late_confirmation;
  if (late) {
    pairs.push([L.lateConfirmation, `${L.attempts} ${late.attempts} · ${L.next} ${timeText(late.next)}`]);
  }
  const list = definitions(pairs);
  list.id = "order-details";
  list.className = `state-${order.state}`;
  details.replaceChildren(list);
}

// --- the page -----------------------------------------------------------------------

function applyLabels() {
  document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  for (const node of document.querySelectorAll("[data-label]")) node.textContent = L[node.dataset.label];
  document.getElementById("search-sn").placeholder = L.searchPlaceholder;
  const other = document.getElementById("language");
  other.textContent = L.otherLanguage;
  other.href = L.otherLanguageHref;
}

// CSV links: today from local midnight, and the last 7 days, as seconds since 1970.
function setDownloadLinks() {
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const today = Math.floor(midnight.getTime() / 1000);
  const week = Math.floor(Date.now() / 1000) - 7 * 86400;
  const csvToday = document.getElementById("csv-today");
  csvToday.href = `/orders.csv?since=${today}`;
  csvToday.download = "orders-today.csv";
  const csvWeek = document.getElementById("csv-week");
  csvWeek.href = `/orders.csv?since=${week}`;
  csvWeek.download = "orders-7-days.csv";
}

let refreshing = null;

// One pass at a time; a pass asked for while one runs shares it.
function refresh() {
  refreshing ??= refreshOnce().finally(() => { refreshing = null; });
  return refreshing;
}

async function refreshOnce() {
  const failed = { status: 0, body: null };
  const [status, latest, waiting] = await Promise.all([
    getJson("/status").catch(() => failed),
    getJson(`/orders?limit=${LATEST}`).catch(() => failed),
    getJson(`/orders?state=1&limit=${ATTENTION_LIMIT}`).catch(() => failed),
  ]);
  if (status.body) {
    renderTiles(status.body);
    renderChart(status.body.history);
  } else {
    renderUnreachable();
  }
  renderAttention(waiting);
  renderLatest(latest);
  setDownloadLinks();
  document.getElementById("updated").textContent = L.updated + new Date().toLocaleTimeString(lang === "en" ? "en-GB" : "zh-CN");
  document.body.dataset.refreshed = String(Number(document.body.dataset.refreshed ?? 0) + 1);
}

function start() {
  applyLabels();
  document.getElementById("search").addEventListener("submit", search);
  refresh();
  setInterval(refresh, REFRESH_MS);
}

start();
