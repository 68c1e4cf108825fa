#!/usr/bin/env bash
# OpenSSH with the installed library, as the README's ssh recipe runs it:
# ssh-keygen -D lists the token's RSA key; ssh-agent refuses the module unless
# its install path is on the agent's allow-list (-P), then ssh-add -s loads the
# key with the PIN and the agent signs with it (ssh-keygen -Y sign, checked
# against the key pkcs11-tool reads); a wrong PIN adds nothing.
#   ssh_agent.sh BUILD_DIR INSTALL_ROOT   (inside tests/isolate, with the built
#   library bound at its installed path)
. "$(dirname "$0")/e2e_common.sh"
root=$2
# The name applications load, a link to the library, as the package has it.
module=$root/lib/libZRBankQN.so
ln -sfn libZRBankQN.so.1.0.0 "$module"

if [ -n "${asan:-}" ]; then
  # ssh-agent is set-group-id: the loader drops LD_PRELOAD, so the agent's
  # helper cannot load a library built with the AddressSanitizer runtime.
  skip "ssh-agent cannot load a sanitizer build of the library"
fi
# The agent is set-group-id, so LD_LIBRARY_PATH does not reach it either: the
# stand-in libusb takes the system one's place, in these namespaces only.
# awk reads to the end: leaving early would end ldconfig with SIGPIPE, which
# pipefail takes for a failure.
system_usb=$(ldconfig -p | awk '$1 == "libusb-0.1.so.4" && !found {print $NF; found = 1}')
[ -n "$system_usb" ] || fail "no libusb-0.1.so.4 on the system"
mount --bind "$build/lib/sim/libusb-0.1.so.4" "$(readlink -f "$system_usb")"

slot=$(plug_slot 15 1500000000000E51)
p11 --slot "$slot" --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 55480001 \
  --label "ssh key" >"$work/pair" 2>&1 || { cat "$work/pair" >&2; fail "--keypairgen"; }
p11 --slot "$slot" --read-object --type pubkey --id 55480001 --output-file "$work/pub.der" \
  >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object pubkey"; }
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" || fail "openssl pkey"
expected=$(ssh-keygen -i -m PKCS8 -f "$work/pub.pem" | cut -d' ' -f1,2)
[ -n "$expected" ] || fail "ssh-keygen does not convert the public key"

# ssh-keygen -D: the key, with its label as comment.
ssh-keygen -D "$module" >"$work/listed" 2>&1 || { cat "$work/listed" >&2; fail "ssh-keygen -D"; }
expect "$expected ssh key" "$work/listed"

printf '#!/bin/sh\necho "$ZR_TEST_PIN"\n' >"$work/askpass"
chmod +x "$work/askpass"
add_card() {  # add_card PIN: ssh-add -s with that PIN, its output in $work/add
  ZR_TEST_PIN=$1 SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force \
    ssh-add -s "$module" >"$work/add" 2>&1
}
agent_pid=
stop_agent() { [ -z "$agent_pid" ] || { kill "$agent_pid" 2>/dev/null || true; agent_pid=; }; }
trap stop_agent EXIT
start_agent() {  # start_agent [ssh-agent options]
  eval "$(ssh-agent -s -a "$work/agent.$RANDOM" "$@")" >/dev/null
  agent_pid=$SSH_AGENT_PID
}

# Without the allow-list the agent refuses a module outside /usr/lib*.
start_agent
if add_card 12345678; then cat "$work/add" >&2; fail "ssh-add -s added a module the agent does not allow"; fi
expect "agent refused operation" "$work/add"
stop_agent

start_agent -P "$root/lib/*"
if add_card 87654321; then cat "$work/add" >&2; fail "ssh-add -s took a wrong PIN"; fi
ssh-add -L >"$work/keys" 2>&1 || true
if grep -qF "$expected" "$work/keys"; then fail "a wrong PIN added the key"; fi
add_card 12345678 || { cat "$work/add" >&2; fail "ssh-add -s"; }
expect "Card added: $module" "$work/add"
ssh-add -L >"$work/keys" 2>&1 || { cat "$work/keys" >&2; fail "ssh-add -L"; }
expect "$expected" "$work/keys"

# The agent signs on the token; OpenSSH checks the signature with the key
# pkcs11-tool read, and refuses it for other data.
echo "$expected ssh key" >"$work/key.pub"
echo "signed through the agent" >"$work/data"
ssh-keygen -Y sign -f "$work/key.pub" -n file "$work/data" >"$work/sign" 2>&1 ||
  { cat "$work/sign" >&2; fail "ssh-keygen -Y sign"; }
ssh-keygen -Y check-novalidate -n file -f "$work/key.pub" -s "$work/data.sig" <"$work/data" \
  >"$work/check" 2>&1 || { cat "$work/check" >&2; fail "the agent's signature does not verify"; }
echo "other data" >"$work/other"
if ssh-keygen -Y check-novalidate -n file -f "$work/key.pub" -s "$work/data.sig" <"$work/other" \
  >"$work/check" 2>&1; then fail "the signature verifies for other data"; fi
ssh-add -e "$module" >"$work/remove" 2>&1 || { cat "$work/remove" >&2; fail "ssh-add -e"; }
echo "PASS"
