#!/bin/sh
# The development setup of our RLN circuit, with snarkjs from tests/oracle
# offline: a new powers of tau for 2^13 points, one contribution, phase 2, the
# Groth16 setup of the circuit's R1CS, one key contribution and the key's
# verification. zkey-convert then writes the key in the prover's layout.
#
#   tools/rln-circuit/setup.sh [BUILD_DIR]    (default: build; needs rln-circuit and zkey-convert built)
#
# Writes rln/resources/{rln_key.bin,graph.bin,manifest.json} and
# tests/testdata/rln/{rln.r1cs,rln.zkey,rln_vkey.json}. The contributions' entropy
# comes from /dev/urandom and is not kept, but one party ran the whole setup:
# these are development parameters, which whoever ran it could forge proofs
# under. The powers-of-tau files stay in a temporary directory.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
snarkjs="$root/tests/oracle/node_modules/.bin/snarkjs"
res="$root/rln/resources"
testdata="$root/tests/testdata/rln"
work=$(mktemp -d /tmp/rln-setup-XXXXXX)
trap 'rm -rf "$work"' EXIT
entropy() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

"$build/bin/rln-circuit" "$work"
cd "$work"
"$snarkjs" powersoftau new bn128 13 pot_0.ptau
"$snarkjs" powersoftau contribute pot_0.ptau pot_1.ptau --name=ravo "-e=$(entropy)"
"$snarkjs" powersoftau prepare phase2 pot_1.ptau pot_final.ptau
"$snarkjs" groth16 setup rln.r1cs pot_final.ptau rln_0.zkey
"$snarkjs" zkey contribute rln_0.zkey rln.zkey --name=ravo "-e=$(entropy)"
"$snarkjs" zkey verify rln.r1cs pot_final.ptau rln.zkey
"$snarkjs" zkey export json rln.zkey rln_zkey.json
"$snarkjs" zkey export verificationkey rln.zkey rln_vkey.json
"$build/bin/zkey-convert" rln_zkey.json rln_key.bin

mkdir -p "$res" "$testdata"
"$build/bin/rln-circuit" "$work" rln_key.bin
cp rln_key.bin graph.bin manifest.json "$res/"
cp rln.r1cs rln.zkey rln_vkey.json "$testdata/"
