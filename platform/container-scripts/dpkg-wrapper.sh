#!/bin/sh
# Stand-in for the environment's dpkg wrapper: the environment's own dpkg, saved as dpkg.real.
exec /usr/bin/dpkg.real "$@"
