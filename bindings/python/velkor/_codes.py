"""velkor.ErrorCode: imported when first asked for (an error, or the name
itself), so that a process that meets no error does without enum."""

import enum


class ErrorCode(enum.IntEnum):
    """velkor_error_code."""

    INVALID_ARGUMENT = 1
    IO = 2
    UNSUPPORTED = 3
    BAD_FILE = 4
    OUT_OF_MEMORY = 5
    DECODER_UNAVAILABLE = 6
