#include "shell/scripts.hpp"

namespace quillery::shell {

// The request goes out as one JSON text {"cmd", "args", "page"}; the answer comes back as
// a JSON text {"ok": true, "value": ...} or {"ok": false, "error": "..."}. The
// handler is captured here, at document start, so the page cannot swap it later.
const std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QUILLERY__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillery;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var stringify = JSON.stringify, parse = JSON.parse;
  // Only this script, in the top document of the program's own page, knows the
  // secret: the shell runs no command for a request without it (a frame can post
  // to the handler too, but cannot read this closure).
  var page = ',"page":"@QUILLERY_PAGE_TOKEN@"}';
  function invoke(cmd, args) {
    if (!post) return Promise.reject('the command bridge is not available');
    var message;
    try {
      message = stringify({ cmd: cmd, args: args === undefined ? {} : args });
      message = message === '{}' ? '{' + page.slice(1) : message.slice(0, -1) + page;
    } catch (e) {
      return Promise.reject('the arguments of ' + String(cmd) + ' cannot be sent: ' + String(e && e.message || e));
    }
    return post(message).then(function (reply) {
      var answer;
      try { answer = parse(reply); } catch (e) { throw 'the shell sent an unreadable answer'; }
      if (answer && answer.ok === true) return answer.value;
      throw (answer && typeof answer.error === 'string') ? answer.error : 'the shell sent an unreadable answer';
    }, function (e) {
      throw String(e && e.message || e);
    });
  }
  Object.defineProperty(window, '__QUILLERY__', {
    value: { core: Object.freeze({ invoke: invoke }) },
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

const std::string_view kOpenerScript = R"JS((function () {
  'use strict';
  var shell = window.__QUILLERY__;
  if (!shell || shell.opener) return;
  var invoke = shell.core.invoke;
  shell.opener = Object.freeze({
    openPath: function (path, openWith) {
      return invoke('plugin:opener|open_path', { path: path, with: openWith });
    },
    openUrl: function (url, openWith) {
      return invoke('plugin:opener|open_url', { url: url, with: openWith });
    },
    revealItemInDir: function (paths) {
      return invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
    }
  });
})();
)JS";

// Listens on the window, after the page's own handlers: a click the page already
// handled is left alone. Only web addresses go to the browser: a mail or phone
// address would hand its parameters (bcc, body, attach) to another program, so
// those and every other address are left to the page and the navigation policy.
const std::string_view kLinkClickScript = R"JS((function () {
  'use strict';
  var SCHEMES = ['http:', 'https:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var start = e.target instanceof Element ? e.target : (e.target && e.target.parentElement);
    var link = start ? start.closest('a') : null;
    if (!link || !link.href) return;
    var base = document.querySelector('base');
    var target = link.target || (base && base.target) || '';
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (err) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__QUILLERY__.core.invoke('plugin:opener|open_url', { url: url.href })
      .catch(function (text) { console.warn(text); });
  });
})();
)JS";

}  // namespace quillery::shell
