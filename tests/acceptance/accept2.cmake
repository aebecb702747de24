# The bus, scanner and release rows. The bus row needs the login manager stand-in built in a
# tree of the checkout (target velm-login1-standin).
velm_acceptance(bus-activation bus-activation)
velm_acceptance(scanner scanner)
