# Rows with packages of Debian's archive fetched when they run, copies, instances and a Debian 11
# environment (included from this directory's CMakeLists.txt).
velm_acceptance(real-deb-desktop real-deb-desktop)
velm_acceptance(real-deb-batch real-deb-batch)
velm_acceptance(real-deb-service real-deb-service)
velm_acceptance(copy-real-env copy-real-env)
# debootstrap of Debian 11 from the mirror takes minutes: CI runs it under its own label.
velm_acceptance(bootstrap-e7u1 bootstrap-e7u1 TIMEOUT 3600 LABELS bootstrap)
velm_acceptance(user-run user-run)
