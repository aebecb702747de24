# The bus, scanner and release rows. The bus row and two release rows need the login manager
# stand-in built in a tree of the checkout (target velm-login1-standin).
velm_acceptance(bus-activation bus-activation)
velm_acceptance(scanner scanner)
# The release tests of tests/release against the installed package: the shipped build catches
# what it throws through its cold paths. The two login manager rows are copies that take their
# stand-in from a build tree, as the bus row does.
foreach(row bus-name-refused remove-no-security agent-run-login1 remove-login1 installed-unwind)
  velm_acceptance(release-${row} release-${row} LABELS release)
endforeach()
