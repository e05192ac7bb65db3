#!/usr/bin/env bash
# The Linux and the Windows mpk read and write the same bytes: each reads the
# package the other made, Chinese (GBK) names included, and both give the
# same output and exit codes.
#   cross_mpk.sh LINUX_MPK WINDOWS_MPK RUNNER...   (RUNNER runs a Windows program)
set -euo pipefail
linux=$1
windows=$2
shift 2
runner=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "cross_mpk: $*" >&2; exit 1; }
lin() { "$linux" "$@"; }
win() { "${runner[@]}" "$windows" "$@"; }

# A tree of mixed sizes and names, some of them Chinese.
mkdir -p tree/数据/子目录 tree/plain
printf 'read me\r\n' > tree/readme.txt
printf '中文内容\n' > tree/数据/中文.txt
head -c 70000 /dev/zero | tr '\0' 'x' > tree/数据/子目录/大文件.bin
seq 1 5000 > tree/plain/numbers.txt
: > tree/plain/empty.txt

for opts in "--compress 0" "--compress 1 --encrypt 6" "--compress 2 --encrypt 2"; do
    # shellcheck disable=SC2086
    lin create linux.mpk tree $opts >/dev/null
    # shellcheck disable=SC2086
    win create windows.mpk tree $opts >/dev/null
    cmp linux.mpk windows.mpk || fail "the packages differ ($opts)"
    lin list linux.mpk > lin.list
    win list linux.mpk > win.list
    cmp lin.list win.list || fail "the lists differ ($opts)"
    grep -q '^数据\\中文.txt$' win.list || fail "no GBK name in the list: $(cat win.list)"
    win verify linux.mpk >/dev/null || fail "mpk.exe cannot verify the Linux package ($opts)"
    lin verify windows.mpk >/dev/null || fail "mpk cannot verify the Windows package ($opts)"
    while IFS= read -r name; do
        file=tree/${name//\\//}
        win cat linux.mpk "$name" > entry.bin
        cmp entry.bin "$file" || fail "mpk.exe cat $name ($opts)"
        lin cat windows.mpk "$name" > entry.bin
        cmp entry.bin "$file" || fail "mpk cat $name ($opts)"
    done < lin.list
done

# The same exit codes: 1 for a failed operation, 2 for a usage error.
for args in "cat linux.mpk missing" "list missing.mpk" "bogus" "list"; do
    set +e
    # shellcheck disable=SC2086
    lin $args >/dev/null 2>&1; a=$?
    # shellcheck disable=SC2086
    win $args >/dev/null 2>&1; b=$?
    set -e
    [ "$a" = "$b" ] || fail "exit codes differ for '$args': $a and $b"
done
echo "cross_mpk: the two builds agree"
