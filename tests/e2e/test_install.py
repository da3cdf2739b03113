"""Installing like any Linux tool: `cmake --install` into a private DESTDIR,
the .deb that cpack makes (built once), the man pages, bash completion and
the udev rules. Runs against the build tree of the Updater under test and is
skipped for sanitizer trees, whose library no plain program can link."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from sim_module import ModuleConfig, Simulator

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION_LINE = re.compile(r"^Updater \(Version: 2\.12\.0 [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\)$")
TIMEOUT_S = 600


def cache_value(build, name):
    m = re.search(r"^%s:\w+=(.*)$" % re.escape(name), (build / "CMakeCache.txt").read_text(), re.M)
    return m.group(1) if m else ""


@pytest.fixture(scope="module")
def build_dir(updater_bin):
    build = pathlib.Path(updater_bin).resolve().parent
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("Updater is not at the top of a CMake build tree")
    if cache_value(build, "SANITIZE"):
        pytest.skip("sanitizer build: packaging is checked on the release tree")
    return build


@pytest.fixture(scope="module")
def installed(build_dir, tmp_path_factory):
    """The installation root inside DESTDIR, and the relative library directory."""
    destdir = tmp_path_factory.mktemp("destdir")
    proc = subprocess.run(["cmake", "--install", str(build_dir)], env=dict(os.environ, DESTDIR=str(destdir)),
                          capture_output=True, text=True, timeout=TIMEOUT_S)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    root = destdir / cache_value(build_dir, "CMAKE_INSTALL_PREFIX").lstrip("/")
    return root, cache_value(build_dir, "CMAKE_INSTALL_LIBDIR")


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    proc = subprocess.run(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=TIMEOUT_S)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, proc.stdout
    return debs[0]


def test_installed_files(installed):
    root, libdir = installed
    expected = ["bin/Updater", "bin/tessaline-info", f"{libdir}/libTessaline2.a",
                "include/tessaline2/aDiscovery.h", "include/tessaline2/Module.h", "include/tessaline2/aTime.h",
                f"{libdir}/pkgconfig/tessaline2.pc", f"{libdir}/cmake/Tessaline2/Tessaline2Config.cmake",
                f"{libdir}/cmake/Tessaline2/Tessaline2ConfigVersion.cmake",
                f"{libdir}/cmake/Tessaline2/Tessaline2Targets.cmake",
                "share/man/man1/Updater.1.gz", "share/man/man1/tessaline-info.1.gz",
                "share/bash-completion/completions/Updater", "share/bash-completion/completions/tessaline-info",
                "lib/udev/rules.d/99-tessaline.rules"]
    missing = [path for path in expected if not (root / path).is_file()]
    assert missing == []
    assert os.access(root / "bin" / "Updater", os.X_OK)
    # Every header the library's headers include is installed beside them.
    headers = {p.name for p in (root / "include" / "tessaline2").iterdir()}
    for header in (root / "include" / "tessaline2").iterdir():
        for included in re.findall(r'^#include "([^"]+)"', header.read_text(), re.M):
            assert included in headers, (header.name, included)


def test_installed_updater_runs(installed):
    root, _ = installed
    proc = subprocess.run([str(root / "bin" / "Updater"), "--version"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == ""
    assert VERSION_LINE.match(proc.stdout.rstrip("\n")), proc.stdout
    proc = subprocess.run([str(root / "bin" / "tessaline-info"), "--help"], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and proc.stdout.startswith("usage: ")


LIST_MODULES = r"""
#include <cstdio>
#include "aDiscovery.h"
#include "aVersion.h"

static bool print(const linkSpec* spec, bool* accepted, void*)
{
    printf("found %08X\n", spec->serialNumber);
    *accepted = true;
    return true;
}

int main()
{
    printf("library %s\n", aVersion_GetString());
    printf("%u modules\n", aDiscovery_EnumerateModules(USB, print, nullptr, aDiscovery_AnyInterface()));
    return 0;
}
"""


def test_program_built_with_pkg_config_lists_modules(installed, tmp_path):
    root, libdir = installed
    env = dict(os.environ, PKG_CONFIG_PATH=str(root / libdir / "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "tessaline2"], capture_output=True, text=True,
                           env=env, timeout=60)
    assert flags.returncode == 0, flags.stderr
    assert str(root) in flags.stdout or "pkgconfig/../.." in flags.stdout
    assert subprocess.run(["pkg-config", "--modversion", "tessaline2"], capture_output=True, text=True,
                          env=env).stdout.strip() == "2.12.0"
    source = tmp_path / "list.cpp"
    source.write_text(LIST_MODULES)
    program = tmp_path / "list"
    cc = subprocess.run(["c++", "-std=c++20", str(source), "-o", str(program), *flags.stdout.split()],
                        capture_output=True, text=True, timeout=TIMEOUT_S)
    assert cc.returncode == 0, cc.stderr
    devices = tmp_path / "dev"
    devices.mkdir()
    modules = [ModuleConfig(serial=s, transport="usbnode", device_dir=str(devices)) for s in (0x40F5849A, 0x2181F0EE)]
    with Simulator(modules):
        proc = subprocess.run([str(program)], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, TESSALINE_DEVICE_DIR=str(devices)))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "library 2.12.0" and lines[-1] == "2 modules"
    assert sorted(lines[1:-1]) == ["found 2181F0EE", "found 40F5849A"]


def test_cmake_package_config(installed, tmp_path):
    root, _ = installed
    project = tmp_path / "consumer"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(consumer CXX)\nset(CMAKE_CXX_STANDARD 20)\n"
        "find_package(Tessaline2 2.12 REQUIRED)\nadd_executable(list list.cpp)\n"
        "target_link_libraries(list PRIVATE Tessaline2::Tessaline2)\n")
    (project / "list.cpp").write_text(LIST_MODULES)
    build = tmp_path / "consumer-build"
    for cmd in (["cmake", "-S", str(project), "-B", str(build), f"-DCMAKE_PREFIX_PATH={root}"],
                ["cmake", "--build", str(build)]):
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT_S)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    proc = subprocess.run([str(build / "list")], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, TESSALINE_DEVICE_DIR=str(tmp_path)))
    assert proc.stdout.splitlines() == ["library 2.12.0", "0 modules"]


def test_man_pages_lint_clean_and_found_by_man(installed):
    root, _ = installed
    for page in ("Updater.1", "tessaline-info.1"):
        # Warnings and errors; the style notice for cross-references to pages
        # this machine lacks (udev(7)) is not a fault of the page.
        proc = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", str(ROOT / "packaging" / "man" / page)],
                              capture_output=True, text=True, timeout=60)
        assert (proc.returncode, proc.stdout + proc.stderr) == (0, ""), page
    if shutil.which("man") is None:
        pytest.skip("man is not installed")
    env = dict(os.environ, MANPATH=str(root / "share" / "man"), MANWIDTH="80")
    proc = subprocess.run(["man", "-P", "cat", "Updater"], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    text = re.sub(r".\x08", "", proc.stdout)
    for heading in ("SYNOPSIS", "CONFIGURATION", "JSON OUTPUT", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"):
        assert re.search(r"^%s$" % heading, text, re.M), heading
    assert "udevadm control --reload && sudo udevadm trigger" in text


def complete(script, function_line, words):
    """COMPREPLY of the completion `script` for the command line `words` (the
    last one being completed), as bash computes it."""
    program = ('source "$1"; shift; eval "$(complete -p %s | sed -E \'s/.*-F ([^ ]+) .*/fn=\\1/\')"; '
               'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$fn"; printf "%%s\\n" "${COMPREPLY[@]}"' % function_line)
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", str(script), *words],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return [line for line in proc.stdout.splitlines() if line]


def test_completion(installed, tmp_path):
    root, _ = installed
    completions = root / "share" / "bash-completion" / "completions"
    assert complete(completions / "Updater", "Updater", ["Updater", "-t", ""]) == ["USB", "TCPIP", "RECOVER"]
    assert complete(completions / "Updater", "Updater", ["Updater", "-t", "R"]) == ["RECOVER"]
    assert complete(completions / "Updater", "Updater", ["Updater", "--j"]) == ["--json"]
    # Serial numbers come from the store named by -i.
    for name in ("40F5849A", "2181F0EE", "notes"):
        (tmp_path / "updater" / name).mkdir(parents=True)
    assert sorted(complete(completions / "Updater", "Updater", ["Updater", "-i", str(tmp_path), "-d", ""])) == [
        "2181F0EE", "40F5849A"]
    assert complete(completions / "tessaline-info", "tessaline-info", ["tessaline-info", "-t", ""]) == [
        "USB", "TCP", "NET"]


def test_udev_rules_have_each_rule_once_after_the_remove_guard(installed):
    root, _ = installed
    lines = [line for line in (root / "lib" / "udev" / "rules.d" / "99-tessaline.rules").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert lines[0] == 'ACTION=="remove", GOTO="tessaline_end"'
    assert lines[-1] == 'LABEL="tessaline_end"'
    assert len(set(lines)) == len(lines)
    assert sum('KERNEL=="tessaline.*"' in line for line in lines) == 1


def dpkg_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          timeout=60).stdout.strip()


def test_deb_contents_and_control(deb):
    fields = {name: dpkg_field(deb, name)
              for name in ("Package", "Version", "Architecture", "Section", "Maintainer", "Depends", "Description")}
    assert fields["Package"] == "tessaline-updater"
    assert fields["Version"] == "2.12.0"
    assert fields["Architecture"] == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                    text=True).stdout.strip()
    assert fields["Section"] == "utils" and fields["Maintainer"] and fields["Description"]
    # Found by dpkg-shlibdeps from the programs' own libraries.
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for package in ("libc6", "libstdc++6", "libcurl4", "libusb-1.0-0"):
        assert package in depends, fields["Depends"]

    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, timeout=60).stdout
    paths = {line.split()[5] for line in listing.splitlines()}
    for path in ("./usr/bin/Updater", "./usr/bin/tessaline-info", "./usr/lib/udev/rules.d/99-tessaline.rules",
                 "./usr/share/man/man1/Updater.1.gz", "./usr/share/man/man1/tessaline-info.1.gz",
                 "./usr/share/bash-completion/completions/Updater", "./usr/include/tessaline2/Module.h"):
        assert path in paths, path
    assert any(p.endswith("/pkgconfig/tessaline2.pc") for p in paths)
    assert any(p.endswith("/libTessaline2.a") for p in paths)



def test_deb_installs_with_dpkg(deb, tmp_path):
    """dpkg -i into a private root (its own empty database, so the host is
    untouched), with every dependency checked against the host's packages."""
    for relation in dpkg_field(deb, "Depends").split(", "):
        m = re.fullmatch(r"(\S+)(?: \((\S+) (\S+)\))?", relation)
        assert m, relation
        name, op, version = m.groups()
        installed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True)
        assert installed.returncode == 0 and installed.stdout, f"{name} is not installed"
        if op:
            assert subprocess.run(["dpkg", "--compare-versions", installed.stdout, op.replace(">=", "ge"),
                                   version]).returncode == 0, relation
    root = tmp_path / "root"
    for folder in ("info", "updates"):
        (root / "var" / "lib" / "dpkg" / folder).mkdir(parents=True)
    (root / "var" / "lib" / "dpkg" / "status").touch()
    proc = subprocess.run(["dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless", "-i", str(deb)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    status = subprocess.run(["dpkg", f"--root={root}", "-s", "tessaline-updater"], capture_output=True, text=True)
    assert "Status: install ok installed" in status.stdout
    proc = subprocess.run([str(root / "usr" / "bin" / "Updater"), "--version"], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and VERSION_LINE.match(proc.stdout.rstrip("\n"))
