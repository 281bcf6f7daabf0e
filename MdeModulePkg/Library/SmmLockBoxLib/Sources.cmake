kelvane_firmware_sources()
