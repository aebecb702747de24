# Rows with packages of Debian's archive fetched when they run, copies, instances and a Debian 11
# environment (included from this directory's CMakeLists.txt).
velm_acceptance(real-deb-desktop real-deb-desktop)
velm_acceptance(real-deb-batch real-deb-batch)
velm_acceptance(real-deb-service real-deb-service)
