# Sourced with $lib set: a sanitizer build of the library needs its runtime
# loaded ahead of the client, which is not instrumented; the client's own
# leaks are not ours. The C++ runtime comes with it: the sanitizer takes the
# runtime's exception entry when it starts, and a client written in C (Python
# with a C++ extension) would load the runtime only later, so the first
# exception thrown there would find no entry and abort.
asan=$(ldd "$lib" | awk '/libasan/ {print $3}')
if [ -n "$asan" ]; then
  cxx=$(ldd "$lib" | awk '/libstdc\+\+/ {print $3}')
  export LD_PRELOAD=$asan${cxx:+:$cxx}${LD_PRELOAD:+:$LD_PRELOAD}
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi
