# Wine for the Windows scripts, sourced by them (POSIX sh).
#
# wine_find: sets wine (the wine64 loader) and server (its wineserver);
#   false when wine64 is not installed. Debian's wine64 package keeps its
#   loader out of PATH.
# wine_quiet: exports the settings every run under Wine shares: no debug
#   output, no Mono or Gecko install prompt while a prefix is made, and no
#   Wine debugger on a crash (the crash filter's dump and exit are the test).
# wine_prefix DIR: makes the prefix DIR with its server up, so that the
#   programs started in it later start quickly; false when Wine cannot. The
#   first boot of a new prefix leaves two service managers running, which
#   answer sc's requests in turn from two different lists of services: the
#   server is restarted and the prefix booted once more, with one.
# wine_end DIR...: ends the server of each prefix and removes the prefixes.

wine_find() {
  wine=$(command -v wine64 || true)
  [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
  [ -n "$wine" ] || return 1
  server=$(dirname "$wine")/wineserver
  [ -x "$server" ] || server=wineserver
}

wine_quiet() {
  WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  export WINEDEBUG WINEDLLOVERRIDES
}

wine_prefix() {
  mkdir -p "$1"
  WINEPREFIX=$1 "$server" -p >/dev/null 2>&1 &&
    WINEPREFIX=$1 timeout 120 "$wine" wineboot -i >/dev/null 2>&1 &&
    WINEPREFIX=$1 "$server" -k >/dev/null 2>&1 &&
    WINEPREFIX=$1 "$server" -w >/dev/null 2>&1 &&
    WINEPREFIX=$1 "$server" -p >/dev/null 2>&1 &&
    WINEPREFIX=$1 timeout 120 "$wine" wineboot >/dev/null 2>&1
}

wine_end() {
  for prefix in "$@"; do
    WINEPREFIX=$prefix "$server" -k 2>/dev/null || true
    rm -rf "$prefix"
  done
}
