#!/usr/bin/python3
# Stand-in for the agent's dependency repair: the agent reports unmet dependencies itself, so
# there is nothing to repair here.
import sys

sys.exit(0)
