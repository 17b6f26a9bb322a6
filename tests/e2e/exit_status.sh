#!/bin/sh
# Starts the client in place of the real binary and writes its exit status to
# $ORVANTA_E2E_EXIT_FILE once it ends (WebKitWebDriver owns the client process, so the test
# cannot wait for it itself).
"$ORVANTA_E2E_CLIENT" "$@"
status=$?
echo "$status" > "$ORVANTA_E2E_EXIT_FILE"
exit "$status"
