# Sourced with $lib set: a sanitizer build of the library needs its runtime
# loaded ahead of the client, which is not instrumented; the client's own
# leaks are not ours.
asan=$(ldd "$lib" | awk '/libasan/ {print $3}')
if [ -n "$asan" ]; then
  export LD_PRELOAD=$asan${LD_PRELOAD:+:$LD_PRELOAD}
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi
