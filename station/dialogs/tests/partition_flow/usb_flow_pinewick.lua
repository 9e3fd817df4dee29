-- The partition test flow burns no "pinewick" devices.
return true, 0x0803
