"""The pictures and pages the scripts write, kept as the programs keep
their files: a file already at the name is replaced only when it is one of
ours (a PNG with our text chunk, a page with our generator line); anything
else is left as it is. The new file is written beside, synced and renamed;
one that appeared at the name meanwhile is kept, and ours goes beside it.
"""

import errno
import os
import struct
import tempfile

from words import _

MARK = "thread-demos"
PAGE_LINE = f'<meta name="generator" content="{MARK}">'
PNG_START = b"\x89PNG\r\n\x1a\n"


class Refused(Exception):
    """The destination cannot take a file of ours; the text says why."""


def png_metadata(what):
    """The text chunk that marks a picture as ours (savefig's metadata)."""
    return {MARK: what}


def _png_is_ours(f):
    if f.read(8) != PNG_START:
        return False
    # The text chunks come before the image data; 64 of them is plenty.
    for _chunk in range(64):
        head = f.read(8)
        if len(head) < 8:
            return False
        size, kind = struct.unpack(">I4s", head)
        if kind in (b"IDAT", b"IEND") or size > 1 << 20:
            return False
        data = f.read(size)
        f.read(4)
        if kind == b"tEXt" and data.split(b"\0", 1)[0] == MARK.encode():
            return True
    return False


def _page_is_ours(f):
    return PAGE_LINE.encode() in f.read(4096)


def _is_ours(path, what):
    try:
        with open(path, "rb") as f:
            return _page_is_ours(f) if what == "page" else _png_is_ours(f)
    except OSError:
        return False


def _named(what):
    # TRANSLATORS: what the file at the name would have to be to be replaced.
    return _("a page of ours") if what == "page" else _("a picture of ours")


def _target(path):
    """The file the name leads to, a symbolic link followed."""
    if os.path.islink(path) and not os.path.exists(path):
        raise Refused(_("a symbolic link that leads to no file, so nothing is made where it points"))
    return os.path.realpath(path)


def check(path, what):
    """Raises Refused unless <path> can take a new file of ours."""
    target = _target(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise Refused(_("no such folder"))
    if os.path.lexists(target):
        if not os.path.isfile(target):
            raise Refused(_("not a regular file"))
        if not _is_ours(target, what):
            raise Refused(_("the file exists and is not {what}, so it is left as it is "
                            "(remove it or name another file)").format(what=_named(what)))
    try:
        handle, trial = tempfile.mkstemp(prefix=".check-", dir=folder)
    except OSError as error:
        raise Refused(_("cannot write it: {error}").format(error=os.strerror(error.errno or errno.EIO))) from None
    os.close(handle)
    os.unlink(trial)


def _beside(target, attempt):
    # "t.png" gives "t-<pid>.png", then "t-<pid>-2.png" and so on.
    folder, name = os.path.split(target)
    stem, ext = os.path.splitext(name)
    if not stem:
        stem, ext = name, ""
    tag = f"-{os.getpid()}" + (f"-{attempt}" if attempt > 1 else "")
    return os.path.join(folder, stem + tag + ext)


def write(path, what, fill):
    """Checks <path>, then calls fill(scratch path) and puts what it wrote
    at <path>, or beside it when a file not ours came meanwhile. Returns
    the path it is at and whether that is beside. Raises Refused, OSError."""
    check(path, what)
    target = _target(path)
    folder = os.path.dirname(target)
    before = os.stat(target) if os.path.exists(target) else None
    handle, scratch = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".new-", dir=folder)
    os.close(handle)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(scratch, 0o666 & ~umask)
        fill(scratch)
        with open(scratch, "rb+") as f:
            os.fsync(f.fileno())
        placed, beside = _place(scratch, target, what, before)
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        return placed, beside
    finally:
        if os.path.lexists(scratch):
            os.unlink(scratch)


def _place(scratch, target, what, before):
    try:
        now = os.lstat(target)
    except FileNotFoundError:
        now = None
    if now is None:
        try:
            os.link(scratch, target)
            return target, False
        except FileExistsError:
            pass
    elif (before is not None and (now.st_dev, now.st_ino) == (before.st_dev, before.st_ino)
          and _is_ours(target, what)):
        os.replace(scratch, target)
        return target, False
    for attempt in range(1, 101):
        other = _beside(target, attempt)
        try:
            os.link(scratch, other)
            return other, True
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, os.strerror(errno.EEXIST), target)


def check_or_exit(tool, path, what):
    """The destination refused in one line, status 2, before any work."""
    try:
        check(path, what)
    except Refused as why:
        _exit_refused(tool, path, why)


def save(tool, path, what, fill):
    """write(), with its refusal or failure said in one line, and a line
    saying where the file went when it is beside the name."""
    try:
        placed, beside = write(path, what, fill)
    except Refused as why:
        _exit_refused(tool, path, why)
    if beside:
        import sys
        print(f"{tool}: " + _("{path} appeared meanwhile and is left as it is; ours is in {placed}")
              .format(path=path, placed=placed), file=sys.stderr)
    return placed


def _exit_refused(tool, path, why):
    import sys
    print(f"{tool}: " + _("cannot write {path}: {why}").format(path=path, why=why), file=sys.stderr)
    sys.exit(2)
