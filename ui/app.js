'use strict';

// The page until the real front end arrives: it shows the accounts the backend
// answers, or the error text it gives. Text goes in through textContent only.

function invoke(command, args) {
  const shell = window.__QUILLERY__;
  if (!shell || !shell.core) return Promise.reject('the command bridge is not available');
  return shell.core.invoke(command, args || {});
}

function showAccounts(accounts) {
  const status = document.getElementById('accounts-status');
  const list = document.getElementById('accounts');
  list.replaceChildren();
  status.classList.remove('error');
  if (!Array.isArray(accounts) || accounts.length === 0) {
    status.textContent = 'No accounts yet.';
    return;
  }
  status.textContent = accounts.length === 1 ? '1 account' : accounts.length + ' accounts';
  for (const account of accounts) {
    const item = document.createElement('li');
    const name = account && account.name ? String(account.name) : '';
    const email = account && account.email ? String(account.email) : '';
    item.textContent = name && email ? name + ' <' + email + '>' : (name || email);
    list.appendChild(item);
  }
}

function showError(text) {
  const status = document.getElementById('accounts-status');
  status.classList.add('error');
  status.textContent = String(text);
}

function start() {
  document.getElementById('title').textContent = 'Quillery';
  invoke('list_accounts', {}).then(showAccounts, showError);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
