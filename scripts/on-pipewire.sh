#!/bin/sh
# Runs a test program against PipeWire instead of jackd: its JACK library is PipeWire's (through
# pw-jack), and the tests' fixture starts a private PipeWire server (ZORVEN_JACK_SERVER).
ZORVEN_JACK_SERVER=pipewire
export ZORVEN_JACK_SERVER
exec pw-jack "$@"
