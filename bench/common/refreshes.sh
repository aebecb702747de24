# The four refreshes the export runs after every install, whatever the package brought, as one
# shell line: the raw sides of the install and export benchmarks run them beside their main row.
refreshes="update-desktop-database /usr/share/applications; update-mime-database /usr/share/mime; udevadm control --reload; udevadm trigger -s usb --action=add"
