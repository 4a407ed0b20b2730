# cmake -DOPENSSL=<openssl> -DKEY=<pem> -DFILE=<executable> -P OvSign.cmake
# Writes FILE.sig: the SHA-256 digest of FILE followed by the Ed25519 signature of that digest.
cmake_minimum_required(VERSION 3.25)
foreach(var OPENSSL KEY FILE)
  if(NOT ${var})
    message(FATAL_ERROR "OvSign.cmake: ${var} is not set")
  endif()
endforeach()

set(_tmp ${FILE}.sig.tmp)
execute_process(COMMAND ${OPENSSL} dgst -sha256 -binary -out ${_tmp}.digest ${FILE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Hashing ${FILE} failed: ${err}")
endif()
execute_process(COMMAND ${OPENSSL} pkeyutl -sign -rawin -inkey ${KEY} -in ${_tmp}.digest -out ${_tmp}.signature
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Signing ${FILE} failed: ${err}")
endif()
execute_process(COMMAND cat ${_tmp}.digest ${_tmp}.signature OUTPUT_FILE ${_tmp} RESULT_VARIABLE rc)
file(SIZE ${_tmp} size)
if(NOT rc EQUAL 0 OR NOT size EQUAL 96)
  message(FATAL_ERROR "Writing the signature of ${FILE} failed")
endif()
file(RENAME ${_tmp} ${FILE}.sig)
file(REMOVE ${_tmp}.digest ${_tmp}.signature)
