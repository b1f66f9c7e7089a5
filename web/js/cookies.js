/* Small cookie helpers for the page script. Values are stored percent-encoded. */
function setCookie(name, value) {
  var days = 100;
  var expires = new Date();
  expires.setTime(expires.getTime() + days * 24 * 60 * 60 * 1000);
  document.cookie = name + '=' + encodeURIComponent(value) + ';expires=' + expires.toUTCString() +
      ';path=/';
}

/* The cookie's value, decoded; null when there is none. */
function getCookie(name) {
  var parts = document.cookie ? document.cookie.split(';') : [];
  for (var i = 0; i < parts.length; i++) {
    var part = parts[i].replace(/^\s+/, '');
    var eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.substring(0, eq) !== name) continue;
    var raw = part.substring(eq + 1);
    if (raw.charAt(0) === '"' && raw.charAt(raw.length - 1) === '"') raw = raw.slice(1, -1);
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return unescape(raw);
    }
  }
  return null;
}

function delCookie(name) {
  document.cookie = name + '=;expires=' + new Date(0).toUTCString() + ';path=/';
}
