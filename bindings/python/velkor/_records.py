"""The records' base at run time: typing.NamedTuple's class syntax without
importing typing, which costs a process more than the rest of the
package's Python together (re, contextlib, typing itself: about 1 MiB and
several milliseconds). Type checkers see typing.NamedTuple itself (the
modules import this under `if not TYPE_CHECKING`).

    class Report(NamedTuple):
        '''What a decode found.'''
        item: int
        frame: Optional[int] = None

makes collections.namedtuple("Report", ["item", "frame"], defaults=[None])
with the class body's docstring, methods and properties, as
typing.NamedTuple does."""

from __future__ import annotations

import collections

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

_OWN = frozenset({"__module__", "__qualname__", "__annotations__", "__classcell__"})


class _RecordMeta(type):
    def __new__(mcls, name: str, bases: tuple[type, ...], namespace: dict[str, Any]) -> type:
        if not bases:  # NamedTuple itself
            return super().__new__(mcls, name, bases, namespace)
        fields = list(namespace.get("__annotations__", {}))
        with_default = [field in namespace for field in fields]
        if with_default != sorted(with_default):
            raise TypeError(f"{name}: a field without a default follows one with a default")
        defaults = [namespace[field] for field in fields if field in namespace]
        record = collections.namedtuple(name, fields, defaults=defaults,  # type: ignore[misc]
                                        module=namespace["__module__"])
        record.__qualname__ = namespace["__qualname__"]
        record.__annotations__ = dict(namespace.get("__annotations__", {}))
        for key, value in namespace.items():
            if key not in _OWN and key not in fields:
                setattr(record, key, value)
        return record


class NamedTuple(metaclass=_RecordMeta):
    pass
