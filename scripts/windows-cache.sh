# Sourced by scripts/windows-deps and scripts/check-windows: the folder of the
# Windows libraries. Its last part is the recipe's version: raise it when the
# build of a library changes, so that no cache of an older recipe is reused.
windows_recipe=2
windows_cache=${DEV_WINDOWS_CACHE:-/var/cache/dev-windows}/v$windows_recipe
