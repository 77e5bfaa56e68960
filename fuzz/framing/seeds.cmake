# Writes the seed inputs of fuzz_framing: a selector byte, the header size,
# the header, then the payload (see fuzz_framing.cpp).
function(write_hex name hex)
  # file(WRITE) cannot write arbitrary bytes: printf(1) decodes \xHH escapes.
  string(REPLACE " " "" hex "${hex}")
  string(LENGTH "${hex}" n)
  math(EXPR last "${n} - 2")
  set(bytes "")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    string(APPEND bytes "\\x${byte}")
  endforeach()
  execute_process(COMMAND printf "${bytes}" OUTPUT_FILE ${DIR}/${name})
endfunction()

# avcC (SPS 67 64 00 1F, PPS 68 EE) and a packet of two units, 4-byte fields, key.
write_hex(avcc_key "0C 11 01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE 00 00 00 02 65 88 00 00 00 01 06")
# The same, not key, 3-byte fields.
write_hex(avcc_3 "03 11 01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE 00 00 02 41 9A 00 00 01 06")
# hvcC with a VPS array, HEVC, key, 4-byte fields.
write_hex(hvcc_key "2C 1F 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F 01 20 00 01 00 03 40 01 0C 00 00 00 03 26 01 AF")
# Annex B packet for the other direction, 2-byte fields.
write_hex(annexb "42 00 00 00 00 01 67 42 00 00 01 68 CE 00 00 00 01 65 88 80")
