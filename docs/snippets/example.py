import os

import zoltapi

# An absolute path: Python 3.8 and later no longer search the script's folder for a bare name.
here = os.path.dirname(os.path.abspath(__file__))
zolt = zoltapi.load(os.path.join(here, "zoltapi.dll"))

if zolt.ZOLT1_Detect():
    print(zolt.ZOLT1_GetTotal(), "files,", zolt.ZOLT1_GetFreeSpace(), "bytes free")
    for number in range(zolt.ZOLT1_GetTotal()):
        data = zoltapi.read_file(zolt, number)
        print("file", number, "unreadable" if data is None else f"{len(data)} bytes")
else:
    print("no device")
