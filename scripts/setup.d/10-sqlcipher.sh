#!/usr/bin/env bash
# Builds SQLCipher with libtomcrypt as its cryptographic provider into a static library, from the source
# package of Debian 13 (trixie). Debian 12's own SQLCipher is too old (no upsert, OpenSSL provider).
#
# The source comes from Debian's registry through a private apt configuration (its own source list, state and
# cache), so the machine's apt configuration stays untouched; apt checks the signatures of the indices and the
# hashes of the files. The result is cached outside the work tree:
#   ${QUORL_CACHE_DIR:-/var/cache/quorl}/sqlcipher-<version>/{lib/libsqlcipher.a,include/sqlite3.h}
#   ${QUORL_CACHE_DIR:-/var/cache/quorl}/sqlcipher -> sqlcipher-<version>
# A later run finds the cached build and does nothing.
set -euo pipefail

cache_root=${QUORL_CACHE_DIR:-/var/cache/quorl}
current="$cache_root/sqlcipher"

# Hidden visibility: the sqlite3_* symbols must not leave libquorl.so, so no other SQLite in the process can
# bind to them (or they to it). SQLCipher's own logging to standard error is left out: failures reach the
# caller as error values, and stray lines would break the log format. FTS5 serves message search (a trigram
# index inside the encrypted file).
cflags="-O2 -g -fPIC -fvisibility=hidden -DNDEBUG -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_LIBTOMCRYPT \
-DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLCIPHER_OMIT_DEFAULT_LOGGING"
stamp="flags: $cflags"

# A build with the same flags is already cached: nothing to do.
if [ -f "$current/lib/libsqlcipher.a" ] && [ -f "$current/include/sqlite3.h" ] &&
   [ "$(cat "$current/.complete" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ] && ! { mkdir -p "$cache_root" 2>/dev/null && [ -w "$cache_root" ]; }; then
  sudo="sudo"
fi
$sudo mkdir -p "$cache_root"
$sudo chown "$(id -u):$(id -g)" "$cache_root"

# The mirror of the machine's own Debian entries (deb822 or one-line form).
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  mirror=$(awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -e /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
    /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "setup: sqlcipher: no Debian mirror found in /etc/apt" >&2
  exit 1
fi

work=$(mktemp -d "$cache_root/.sqlcipher-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/build.log"

# A private apt: one source-only entry, its own lists, cache and state.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/state" "$work/src"
cat >"$work/apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
EOF
touch "$work/apt/state/status"
apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State=$work/apt/state"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::State::status=$work/apt/state/status"
  -o "Dir::Cache=$work/apt/cache"
  -o "Dir::Etc::Preferences=$work/apt/preferences"
  -o "Dir::Etc::PreferencesParts=-"
  -o "APT::Get::AllowUnauthenticated=false"
  -o "Acquire::AllowInsecureRepositories=false"
  -o "Debug::NoLocking=true"
)
# apt drops privileges to _apt for downloads; that user must be able to write here.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown -R _apt "$work/apt/lists" "$work/src"
  chmod 755 "$work"
fi

echo "setup: building SQLCipher (libtomcrypt) from Debian 13 sources on $mirror"
if ! apt-get "${apt_opts[@]}" -q update >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
if ! (cd "$work/src" && apt-get "${apt_opts[@]}" -q source --download-only sqlcipher) >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

dsc=$(ls "$work"/src/sqlcipher_*.dsc | head -n 1)
version=$(awk '/^Version:/ { print $2; exit }' "$dsc")
upstream=${version#*:}
upstream=${upstream%-*}
upstream=${upstream%+*}
target="$cache_root/sqlcipher-$upstream"

if ! (cd "$work/src" && dpkg-source -x "$dsc" tree) >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
src="$work/src/tree"

# The amalgamation: one sqlite3.c with SQLCipher's codec and every crypto provider in it.
if ! (cd "$src" && ./configure --disable-tcl --disable-shared --with-crypto-lib=none \
        CFLAGS="-DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_LIBTOMCRYPT" && make -j"$(nproc)" sqlite3.c) >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

# SQLCipher 4.6 hooks its codec into SQLite's start-up through SQLITE_EXTRA_INIT.
extra=""
if grep -q 'sqlcipher_extra_init' "$src/sqlite3.c"; then
  extra="-DSQLITE_EXTRA_INIT=sqlcipher_extra_init -DSQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown"
fi

mkdir -p "$work/out/lib" "$work/out/include"
# shellcheck disable=SC2086
if ! gcc -c $cflags $extra -o "$work/out/sqlite3.o" "$src/sqlite3.c" >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
if ! readelf -sW "$work/out/sqlite3.o" | awk '$8 == "sqlite3_open_v2" && $6 == "HIDDEN"' | grep -q .; then
  echo "setup: sqlcipher: sqlite3_* symbols are not hidden" >&2
  exit 1
fi
ar rcs "$work/out/lib/libsqlcipher.a" "$work/out/sqlite3.o"
cp "$src/sqlite3.h" "$work/out/include/sqlite3.h"
rm -f "$work/out/sqlite3.o"
echo "$version" >"$work/out/VERSION"
echo "$stamp" >"$work/out/.complete"

rm -rf "$target"
mv "$work/out" "$target"
ln -sfn "sqlcipher-$upstream" "$current.tmp"
mv -T "$current.tmp" "$current"
echo "setup: SQLCipher $version cached in $target"
