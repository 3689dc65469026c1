cmake_policy(SET CMP0009 NEW)
# Joins Debian's xterm.js modules (CommonJS, one file a module) into one script for the browser,
# with a small module loader, exposing window.Terminal.
#   cmake -DSRC=/usr/share/nodejs/xterm/lib -DOUT=xterm.js -P xterm_bundle.cmake
file(GLOB_RECURSE modules RELATIVE ${SRC} ${SRC}/*.js)
list(FILTER modules EXCLUDE REGEX "\\.test\\.js$")
list(SORT modules)
set(js "(function () {\n'use strict';\nvar defs = {}, cache = {};\n")
foreach(m ${modules})
  file(READ ${SRC}/${m} body)
  string(REGEX REPLACE "\\.js$" "" id ${m})
  string(APPEND js "defs['${id}'] = function (require, module, exports) {\n${body}\n};\n")
endforeach()
string(APPEND js [=[
function resolve(dir, rel) {
  var parts = dir ? dir.split('/') : [];
  rel.replace(/\.js$/, '').split('/').forEach(function (p) {
    if (p === '..') parts.pop(); else if (p !== '.') parts.push(p);
  });
  return parts.join('/');
}
function load(id) {
  if (cache[id]) return cache[id].exports;
  if (!defs[id]) throw new Error('xterm bundle: no module ' + id);
  var module = { exports: {} };
  cache[id] = module;
  var dir = id.lastIndexOf('/') >= 0 ? id.slice(0, id.lastIndexOf('/')) : '';
  defs[id].call(module.exports, function (rel) { return load(resolve(dir, rel)); }, module,
                module.exports);
  return module.exports;
}
window.Terminal = load('public/Terminal').Terminal;
})();
]=])
file(WRITE ${OUT}.tmp "${js}")
file(RENAME ${OUT}.tmp ${OUT})
