"""The library's errors as Python exceptions: one class per error code."""

from __future__ import annotations

from . import _lib

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Dict, Type

    from ._codes import ErrorCode


class _Code:
    """An error class's `code`: its ErrorCode member, made when first read."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __get__(self, instance: object, owner: type) -> ErrorCode:
        from ._codes import ErrorCode

        return ErrorCode(self.value)


def _code(value: int) -> ErrorCode:
    return _Code(value)  # type: ignore[return-value]  # a descriptor that gives the ErrorCode


class Error(Exception):
    """What the library refused or could not do. `code` is the library's
    error code, `message` its one line (also str(error)) and `log` what
    libavcodec logged during the call, one line after another."""

    code: ErrorCode
    message: str
    log: str = ""

    def __str__(self) -> str:
        return self.message


class InvalidArgumentError(Error, ValueError):
    """The call was wrong: an option out of range, no such item, ..."""

    code = _code(1)  # ErrorCode.INVALID_ARGUMENT


class IoError(Error, OSError):
    """A file could not be read or written (the message says why)."""

    code = _code(2)  # ErrorCode.IO


class UnsupportedError(Error):
    """A valid file holding what the library does not decode."""

    code = _code(3)  # ErrorCode.UNSUPPORTED


class BadFileError(Error):
    """A malformed or damaged file (also under strict), or one beyond the limits."""

    code = _code(4)  # ErrorCode.BAD_FILE


class OutOfMemoryError(Error, MemoryError):
    code = _code(5)  # ErrorCode.OUT_OF_MEMORY


class DecoderUnavailableError(Error):
    """The decoder's library (libavcodec) is missing or cannot be loaded."""

    code = _code(6)  # ErrorCode.DECODER_UNAVAILABLE


_BY_CODE: Dict[int, Type[Error]] = {
    cls.__dict__["code"].value: cls
    for cls in (InvalidArgumentError, IoError, UnsupportedError, BadFileError, OutOfMemoryError,
                DecoderUnavailableError)
}


def make(code: int, message: str, log: str = "") -> Error:
    cls = _BY_CODE.get(code, Error)
    # The message alone goes to the constructor: OSError reads further
    # arguments as errno and file name.
    error = cls(message)
    error.message = message
    error.log = log
    if cls is Error:
        error.code = code  # type: ignore[assignment]  # a code newer than this package
    return error


def describe(library: _lib.Library, error: object) -> Error:
    """The library's error as an exception (the error is not freed)."""
    return make(library.velkor_error_get_code(error), _lib.string(library.velkor_error_message(error)),
                _lib.string(library.velkor_error_log(error)))


def check(library: _lib.Library, error: object) -> None:
    """Raises the library's error, if there is one, and frees it."""
    if not error:
        return
    try:
        described = describe(library, error)
    finally:
        library.velkor_error_free(error)
    raise described
