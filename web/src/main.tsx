import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { applyTheme, storedTheme, systemTheme } from './theme';
import './styles.css';

// Set the theme before the first paint so the page does not flash.
applyTheme(storedTheme() ?? systemTheme());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
