#!/usr/bin/python3
"""Calls to host_agent's six services that announce huge containers.

Walks the argument records of every method of the six services (the Python
code generated from the same definition files, on PYTHONPATH) and finds, for
each method whose arguments hold a list, set or map, the shallowest such
field. Prints one line per method:

    <service> <method> <list|set|map> <struct|other> <hex of the call>

where the call is a strict binary CALL message under "<service>:<method>"
whose bytes stop right after the container's header, which announces COUNT
elements.

With --empty-records SERVICE METHOD N it instead writes to standard output
the hex of a complete, well-formed call of that method whose container (a
list of records) holds N empty records.
"""

import importlib
import struct
import sys

from thrift.Thrift import TType

SERVICES = [
    ("backup_agent", "BackupAgent", "backup_agent"),
    ("backup_agent_fileset", "BackupAgentFileset", "backup_agent_fileset"),
    ("backup_agent_mssql_service", "BackupAgentMssql", "backup_agent_mssql"),
    ("backup_agent_oracle", "BackupAgentOracle", "backup_agent_oracle"),
    ("backup_agent_saphana", "BackupAgentSaphana", "backup_agent_saphana"),
    ("backup_agent_db2", "BackupAgentDb2", "backup_agent_db2"),
]
COUNT = 16000000
CONTAINERS = {TType.LIST: "list", TType.SET: "set", TType.MAP: "map"}


def service_name(constants_package):
    constants = importlib.import_module(constants_package + ".constants")
    for name in ("service_name", "SERVICE_NAME"):
        if hasattr(constants, name):
            return getattr(constants, name)
    raise SystemExit("no service name in " + constants_package)


def methods(module, service):
    iface = getattr(module, "Iface")
    for name in sorted(vars(iface)):
        if name.startswith("_"):
            continue
        args = getattr(module, name + "_args", None)
        if args is not None:
            yield name, args


def find_container(args_class):
    """Breadth first: [(field id, ttype, type arguments)] from the arguments down to
    the first container, or None."""
    queue = [(args_class, [])]
    seen = set()
    while queue:
        cls, path = queue.pop(0)
        if cls in seen:
            continue
        seen.add(cls)
        for field in cls.thrift_spec or ():
            if field is None:
                continue
            fid, ttype, _, targs = field[0], field[1], field[2], field[3]
            if ttype in CONTAINERS:
                return path + [(fid, ttype, targs)]
        for field in cls.thrift_spec or ():
            if field is None:
                continue
            fid, ttype, _, targs = field[0], field[1], field[2], field[3]
            if ttype == TType.STRUCT:
                queue.append((targs[0], path + [(fid, ttype, targs)]))
    return None


def message_start(name):
    data = name.encode()
    return struct.pack(">Ii", 0x80010001, len(data)) + data + struct.pack(">i", 1)


def call_prefix(name, path, count):
    out = message_start(name)
    for fid, ttype, targs in path:
        out += struct.pack(">bh", ttype, fid)
        if ttype == TType.LIST or ttype == TType.SET:
            out += struct.pack(">bi", targs[0], count)
        elif ttype == TType.MAP:
            out += struct.pack(">bbi", targs[0], targs[2], count)
    return out


def element_kind(path):
    _, ttype, targs = path[-1]
    if ttype == TType.MAP:
        return "struct" if targs[2] == TType.STRUCT else "other"
    return "struct" if targs[0] == TType.STRUCT else "other"


def table():
    for package, service, constants in SERVICES:
        module = importlib.import_module(package + "." + service)
        multiplexed = service_name(constants)
        for method, args in methods(module, service):
            path = find_container(args)
            if path is None:
                continue
            call = call_prefix(multiplexed + ":" + method, path, COUNT)
            print(multiplexed, method, CONTAINERS[path[-1][1]], element_kind(path), call.hex())


def empty_records(service, method, count):
    for package, name, constants in SERVICES:
        if service_name(constants) != service:
            continue
        module = importlib.import_module(package + "." + name)
        path = find_container(getattr(module, method + "_args"))
        if path is None or path[-1][1] != TType.LIST or element_kind(path) != "struct":
            raise SystemExit(method + " holds no list of records")
        call = call_prefix(service + ":" + method, path, count)
        call += b"\x00" * count  # each record: its stop byte
        call += b"\x00" * len(path)  # the records around the list, and the arguments
        sys.stdout.write(call.hex())
        return
    raise SystemExit("unknown service " + service)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--empty-records":
        empty_records(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        table()
