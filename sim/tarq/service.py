#!/usr/bin/python3
# tarq-sim: the engine's service program. It only sleeps, so that a test can show the agent a
# running engine service (its name is in the command line, which is what the agent matches).
import signal

while True:
    signal.pause()
