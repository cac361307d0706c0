#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets.

make_seeds.py OUT_DIR PY_DIR: PY_DIR holds the Python modules generated from
idl/ (build/<dir>/idl/py). For every method of each service one call message
under the service's multiplexed name, its request a default record, and one
call that announces a list (or set or map) of 16,000,000 elements and ends
right after saying so (a reader that sizes memory from the count then fails
the target's memory limit); for the
ingest target a few calls of a redirected process with no node replies; for
the fingerprint reader a complete and an incomplete file.
"""
import importlib
import os
import struct
import sys

SERVICES = [
    ("backup_agent", "backup_agent", "BackupAgent"),
    ("backup_agent_fileset", "backup_agent_fileset", "BackupAgentFileset"),
    ("backup_agent_oracle", "backup_agent_oracle", "BackupAgentOracle"),
    ("backup_agent_saphana", "backup_agent_saphana", "BackupAgentSaphana"),
    ("backup_agent_db2", "backup_agent_db2", "BackupAgentDb2"),
    ("backup_agent_mssql", "backup_agent_mssql_service", "BackupAgentMssql"),
]


def call_message(name, args, seqid):
    from thrift.protocol import TBinaryProtocol
    from thrift.Thrift import TMessageType
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    prot = TBinaryProtocol.TBinaryProtocol(buf)
    prot.writeMessageBegin(name, TMessageType.CALL, seqid)
    args.write(prot)
    prot.writeMessageEnd()
    return buf.getvalue()


def default_args(args_class):
    from thrift.Thrift import TType

    args = args_class()
    for spec in args_class.thrift_spec or ():
        if spec and spec[1] == TType.STRUCT:
            setattr(args, spec[2], spec[3][0]())
    return args


def first_container(args_class):
    """Field path (id, type, type arguments) from the arguments to the shallowest
    list, set or map, or None."""
    from thrift.Thrift import TType

    queue = [(args_class, [])]
    seen = set()
    while queue:
        cls, path = queue.pop(0)
        if cls in seen:
            continue
        seen.add(cls)
        fields = [f for f in (cls.thrift_spec or ()) if f]
        for f in fields:
            if f[1] in (TType.LIST, TType.SET, TType.MAP):
                return path + [(f[0], f[1], f[3])]
        for f in fields:
            if f[1] == TType.STRUCT:
                queue.append((f[3][0], path + [(f[0], f[1], f[3])]))
    return None


def large_container_call(name, path, count=16000000):
    from thrift.Thrift import TType

    data = name.encode()
    out = struct.pack(">Ii", 0x80010001, len(data)) + data + struct.pack(">i", 1)
    for fid, ttype, targs in path:
        out += struct.pack(">bh", ttype, fid)
        if ttype in (TType.LIST, TType.SET):
            out += struct.pack(">bi", targs[0], count)
        elif ttype == TType.MAP:
            out += struct.pack(">bbi", targs[0], targs[2], count)
    return out


def write(dir_name, file_name, data):
    os.makedirs(dir_name, exist_ok=True)
    with open(os.path.join(dir_name, file_name), "wb") as f:
        f.write(data)


def service_seeds(out, py_dir):
    sys.path.insert(0, py_dir)
    for target, module, service in SERVICES:
        mod = importlib.import_module("%s.%s" % (module, service))
        methods = sorted(n[: -len("_args")] for n in dir(mod) if n.endswith("_args"))
        d = os.path.join(out, target)
        messages = []
        for i, m in enumerate(methods):
            msg = call_message("%s:%s" % (service, m), default_args(getattr(mod, m + "_args")), i)
            messages.append(msg)
            write(d, m, msg)
        write(d, "three_calls", b"".join(messages[:3]))
        for m in methods:
            path = first_container(getattr(mod, m + "_args"))
            if path is not None:
                write(d, "large_container_" + m, large_container_call("%s:%s" % (service, m), path))
                break


def ingest_seeds(out):
    d = os.path.join(out, "ingest")
    path = b"/data/file"
    open_call = bytes([0]) + struct.pack("=Iii", len(path), 0o2, 0o644) + path
    read_call = bytes([5]) + struct.pack("=iqq", 3, 0, 4096)
    write_call = bytes([6]) + struct.pack("=iqq", 3, 0, 4) + b"abcd"
    stat_call = bytes([8]) + struct.pack("=I", len(path)) + path
    for name, calls in [("open", open_call), ("read", read_call), ("write", write_call),
                        ("stat", stat_call), ("all", open_call + read_call + write_call + stat_call)]:
        write(d, name, struct.pack("<H", len(calls)) + calls)


def fingerprint_seeds(out):
    d = os.path.join(out, "fingerprint_reader")
    header = struct.pack("<II", 1, 4096)
    prints = bytes(range(20)) + bytes(20)
    footer = struct.pack("<I", 0xDEADDEAD) + struct.pack(">Q", 8000)
    write(d, "complete", header + prints + footer)
    write(d, "incomplete", header + prints)


def main():
    out, py_dir = sys.argv[1], sys.argv[2]
    service_seeds(out, py_dir)
    ingest_seeds(out)
    fingerprint_seeds(out)


if __name__ == "__main__":
    main()
