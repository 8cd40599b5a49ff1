#!/usr/bin/env bash
set -euo pipefail
out=$("$QUORVEL" --version)
[[ $out == "quorvel 0.17.1" ]] || { echo "unexpected version text: $out"; exit 1; }
